// Helpers shared by the tests: temp trees, an in-process server on an ephemeral loopback port and a
// raw HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "base/roots.h"
#include "history/diff_runner.h"
#include "history/snapshots.h"
#include "history/versions.h"
#include "http/router.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace tidefold::test {

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Writes content to path (parents created) and, when sec >= 0, sets its mtime to sec.nsec.
void writeFile(const std::filesystem::path& path, std::string_view content, std::int64_t sec = -1,
               long nsec = 0);
std::string readFile(const std::filesystem::path& path);

// Writes an executable shell script: "#!/bin/sh", a plain PATH, then body.
void writeScript(const std::filesystem::path& path, std::string_view body);

// Sets an environment variable (unsets it for nullptr) until destroyed; TZ takes effect at once.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const char* value) const;
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Everything left to read from fd.
std::string readFd(int fd);

// Every process id listed in file (one a line) names no process any more.
void expectPidsGone(const std::filesystem::path& file);

// How many descriptors this process holds.
std::size_t openFdCount();

// Runs f with the descriptor limit set so that exactly spare descriptors can still be opened,
// then puts the limit back.
// False when the limit could not be changed.
bool withSpareFds(std::size_t spare, const std::function<void()>& f);

// True when this process has no child left, running or unreaped.
bool noChildren();

// Runs a router on 127.0.0.1 with an ephemeral port until destroyed.
// Collecting forms of the functions the endpoints run, for tests that want the whole answer.
// The history as the history endpoint makes it (planHistory, then processDiffs); an error when
// planning failed or stop was requested.
Result<std::vector<VersionInfo>> wholeHistory(std::string_view realFile,
                                              std::vector<snapFile>& snaps,
                                              std::string_view relPath, std::string_view homeDir,
                                              DiffRunner& runner, std::stop_token stop = {});
// Its reply body, framed as the endpoint frames it.
std::string historyJson(const std::vector<VersionInfo>& history);
// runner.runDiff with each text collected whole: deliver gets job index's text once it is
// complete; ready as DiffReceiver::ready.
using Deliver = std::function<void(std::size_t index, std::string&& text)>;
bool collectTexts(DiffRunner& runner, std::span<const DiffJob> jobs, std::stop_token stop,
                  const Deliver& deliver, const std::function<bool()>& ready = {});
// processDiffs with each version collected whole, in reply order, as its text is complete.
bool collectVersions(HistoryPlan& plan, DiffRunner& runner, std::stop_token stop,
                     const std::function<void(VersionInfo&&)>& onVersion,
                     const std::function<bool()>& ready = {});
// Every diff text of jobs in order (empty for runs cut short by stop); one comparison of two paths.
std::vector<std::string> diffTexts(DiffRunner& runner, std::span<const DiffJob> jobs,
                                   std::stop_token stop = {});
std::string diffOf(DiffRunner& runner, std::string_view older, std::string_view newer);
// The path of the copy findSnapshotPath opens for snapshotName, or "" when none carries it.
std::string snapshotPath(const Roots& roots, std::string_view uid, std::string_view relPath,
                         std::string_view snapshotName);

// The service's options, on two I/O threads.
http::ServerOptions testServerOptions();

class TestServer {
 public:
  explicit TestServer(const http::Router& router, http::WorkerPool::ThreadStarter starter = {});
  TestServer(const http::Router& router, const http::ServerOptions& options,
             http::WorkerPool::ThreadStarter starter = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  unsigned short port() const { return port_; }

 private:
  http::Server server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::string statusLine;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool closed = false;  // the server closed the connection after this reply
  bool chunked = false;
  bool complete = true;  // a chunked body reached its last chunk

  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
  std::string header(const std::string& lowerName) const;
};

// A loopback connection that speaks raw bytes.
class Client {
 public:
  explicit Client(unsigned short port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // Reads one reply; headOnly for a reply to HEAD (no body whatever the length says).
  Reply read(bool headOnly = false);
  // True when the server has closed the connection (reads EOF or a reset within the timeout).
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // The server's end of this connection as the loopback kernel sees it, whatever this side has
  // read: whether the server still holds it open both ways, and how many bytes sent to it the
  // server has not read yet.
  struct ServerSide {
    bool open = false;
    std::size_t unread = 0;
  };
  ServerSide serverSide() const;
  int fd() const { return fd_; }

 private:
  bool fill();
  bool readChunks(std::string& body);
  int fd_ = -1;
  std::string buf_;
};

// One request on a new connection: "METHOD target" with the given extra header lines.
Reply request(unsigned short port, std::string_view method, std::string_view target,
              std::string_view extraHeaders = "", std::string_view body = "");

}  // namespace tidefold::test
