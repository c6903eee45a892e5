/*
 * Helpers for the tests: temporary trees and files, and collecting forms of the history and diff
 * pipeline that hand each text over whole. Also here are an in-process server on an ephemeral
 * loopback port and a raw HTTP/1.1 client that parses replies itself. The collecting forms plan a
 * history, then drive runner.runDiff through a receiver that gathers each text before delivering
 * it. Process-wide helpers change environment variables and the descriptor limit, and inspect
 * /proc for descriptors and TCP sockets.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/routes.h"

namespace tidefold::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp rewrites the six X's in place, so tmpl becomes the
  // created path.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tf-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Every filesystem error lands in ec and is ignored, so the destructor never throws.
  std::error_code ec;
  // Undo permission tests so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only real directories get owner rights back; a symlink to a directory is skipped so that no
    // permission outside the tree changes.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // Runs after the permissions pass, so entries inside directories a test made unreadable can be
  // listed and removed.
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, std::string_view content, std::int64_t sec, long nsec) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  if (sec >= 0) {
    // Access and modification times both get sec.nsec; for example, sec 100 and nsec 5 set both to
    // 100.000000005.
    timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) throw std::runtime_error("utimensat failed");
  }
}

std::string readFile(const fs::path& path) {
  // A missing or unreadable file gives an empty string, since nothing is copied into ss.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::vector<VersionInfo>> wholeHistory(std::string_view realFile,
                                              std::vector<snapFile>& snaps,
                                              std::string_view relPath, std::string_view homeDir,
                                              DiffRunner& runner, std::stop_token stop) {
  // A planning error is returned as it is; otherwise every version is collected in reply order.
  auto planned = planHistory(realFile, snaps, relPath, homeDir);
  if (!planned.ok()) return planned.error();
  std::vector<VersionInfo> out;
  const bool complete = collectVersions(planned.value(), runner, std::move(stop),
                                        [&out](VersionInfo&& v) { out.push_back(std::move(v)); });
  // A stop that came before all diffs ended turns the run into the error "cancelled", even though
  // some versions were already collected.
  if (!complete) return Error{"cancelled"};
  return out;
}

std::string historyJson(const std::vector<VersionInfo>& history) {
  // Two versions give "[" + first + "," + second + "]\n"; an empty history gives "[]\n".
  std::string out = "[";
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (i > 0) out += ',';
    appendVersionJson(out, history[i]);
  }
  return out + "]\n";
}

namespace {

// Collects each text whole for a Deliver.
class WholeTexts final : public DiffReceiver {
 public:
  // Holds deliver and ready by reference, so both must outlive the receiver; collectTexts keeps
  // them alive for the whole run.
  WholeTexts(const Deliver& deliver, const std::function<bool()>& ready)
      : deliver_(deliver), ready_(ready) {}
  // Pieces are appended whatever their index, so one text is built up until its end arrives.
  void piece(std::size_t /*index*/, std::string_view bytes) override { text_.append(bytes); }
  // std::exchange hands the gathered text over and leaves text_ empty for the next job.
  void end(std::size_t index) override { deliver_(index, std::exchange(text_, {})); }
  // An empty ready function counts as always ready.
  bool ready() override { return !ready_ || ready_(); }

 private:
  const Deliver& deliver_;
  const std::function<bool()>& ready_;
  std::string text_;
};

}  // namespace

bool collectTexts(DiffRunner& runner, std::span<const DiffJob> jobs, std::stop_token stop,
                  const Deliver& deliver, const std::function<bool()>& ready) {
  WholeTexts receiver(deliver, ready);
  // True only when runDiff reports DiffEnd::complete.
  return runner.runDiff(jobs, std::move(stop), receiver) == DiffEnd::complete;
}

bool collectVersions(HistoryPlan& plan, DiffRunner& runner, std::stop_token stop,
                     const std::function<void(VersionInfo&&)>& onVersion,
                     const std::function<bool()>& ready) {
  // Job j is taken to compare the version at plan.compares[j].version, so jobs and compares must
  // match in length and order.
  const std::vector<DiffJob> jobs = diffJobs(plan);
  // Versions are handed over in order; one without a comparison goes as soon as those before it.
  std::size_t handed = 0;
  // Moves versions [handed, end) out in order; handed only grows, so each version is handed over
  // at most once.
  auto handUpTo = [&](std::size_t end) {
    while (handed < end) {
      // Handed over for good, as the reply does: the plan keeps no copy.
      VersionInfo v = std::move(plan.versions[handed++]);
      onVersion(std::move(v));
    }
  };
  const std::size_t all = plan.versions.size();
  // For example, with five versions and comparisons at versions 1 and 3: version 0 goes now. When
  // job 0 ends, version 1 gets its diff and versions 1 and 2 go. When job 1 ends, versions 3 and 4
  // go. With no jobs, all versions go at once.
  handUpTo(jobs.empty() ? all : plan.compares.front().version);
  return collectTexts(
      runner, jobs, std::move(stop),
      [&](std::size_t j, std::string&& text) {
        // The diff is set before the hand-over on the next line, because that call moves this
        // version out of the plan.
        setDiff(plan.versions[plan.compares[j].version], std::move(text));
        handUpTo(j + 1 < jobs.size() ? plan.compares[j + 1].version : all);
      },
      ready);
}

std::vector<std::string> diffTexts(DiffRunner& runner, std::span<const DiffJob> jobs,
                                   std::stop_token stop) {
  // One slot per job; a job whose text never completes keeps an empty string, and whether the run
  // was complete is not reported.
  std::vector<std::string> texts(jobs.size());
  collectTexts(runner, jobs, std::move(stop),
               [&texts](std::size_t i, std::string&& t) { texts[i] = std::move(t); });
  return texts;
}

std::string diffOf(DiffRunner& runner, std::string_view older, std::string_view newer) {
  DiffJob job;
  job.older = older;
  job.newer = newer;
  // The single job's text is the one entry, so front() always exists.
  return std::move(diffTexts(runner, std::span<const DiffJob>(&job, 1)).front());
}

std::string snapshotPath(const Roots& roots, std::string_view uid, std::string_view relPath,
                         std::string_view snapshotName) {
  auto found = findSnapshotPath(roots, uid, relPath, snapshotName);
  // A lookup error and a lookup that found no copy both give "".
  return found.ok() && found.value() ? found.value()->path : std::string();
}

http::ServerOptions testServerOptions() {
  http::ServerOptions o = serverOptions();
  // Only the thread count changes; everything else stays as the service sets it.
  o.ioThreads = 2;
  return o;
}

TestServer::TestServer(const http::Router& router, http::WorkerPool::ThreadStarter starter)
    : TestServer(router, testServerOptions(), std::move(starter)) {}

TestServer::TestServer(const http::Router& router, const http::ServerOptions& options,
                       http::WorkerPool::ThreadStarter starter)
    : server_(router, options, std::move(starter)) {
  // Port 0 lets the kernel pick a free port, which port() then reads; a failed listen throws, so a
  // test never runs against no server.
  if (auto err = server_.listen("127.0.0.1:0")) throw std::runtime_error(err->message);
  port_ = server_.port();
  // serve runs on its own thread until stop; its result is dropped.
  thread_ = std::thread([this] { (void)server_.serve(); });
}

TestServer::~TestServer() {
  // stop comes before join, because serve returns only after stop and joining first would hang.
  server_.stop();
  thread_.join();
}

std::string Reply::header(const std::string& lowerName) const {
  // With a repeated header name, this returns one of its values; a missing header gives "".
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

Client::Client(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connects synchronously to the loopback address; a refused connection throws.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may have closed; the read tells
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads more into buf_; false on EOF, error or a 10 s stall.
bool Client::fill() {
  pollfd p{fd_, POLLIN, 0};
  // Ten seconds with no data counts as a stall, so a silent server fails the read instead of
  // hanging the test.
  if (::poll(&p, 1, 10000) <= 0) return false;
  // At most 64 KiB per call; anything more stays in the socket for the next fill.
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

Reply Client::read(bool headOnly) {
  Reply r;
  std::size_t end;
  // Bytes past this reply stay in buf_, so replies that arrive together on one connection come out
  // one read at a time.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      r.closed = true;
      // The connection ended or stalled before a full head arrived, so status stays 0 and closed
      // marks why.
      return r;
    }
  }
  std::istringstream head(buf_.substr(0, end));
  // The extra 4 drops the blank line's "\r\n\r\n" along with the head.
  buf_.erase(0, end + 4);
  std::getline(head, r.statusLine);
  if (!r.statusLine.empty() && r.statusLine.back() == '\r') r.statusLine.pop_back();
  // For "HTTP/1.1 200 OK", substr(9, 3) is "200"; the size check makes sure those three characters
  // exist.
  if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    // A line without a colon is skipped instead of failing the whole reply.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
  }
  // HEAD, 304, 204 and every 1xx reply carry no body whatever their headers say, so nothing is
  // read for them.
  const bool noBody = headOnly || r.status == 304 || r.status == 204 || r.status / 100 == 1;
  if (!noBody) {
    // Only the exact value "chunked" matches; a list such as "gzip, chunked" falls through to the
    // branches below.
    if (r.header("transfer-encoding") == "chunked") {
      r.chunked = true;
      r.complete = readChunks(r.body);
    } else if (r.has("content-length")) {
      // stoul throws on a length that is not a number.
      const std::size_t len = std::stoul(r.header("content-length"));
      // A close or stall before len bytes leaves a short body, and min keeps the erase within
      // buf_.
      while (buf_.size() < len && fill()) {
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, std::min(len, buf_.size()));
    } else {
      // With neither a length nor chunking, the body runs until the connection ends, so everything
      // up to EOF or a stall is the body.
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      r.closed = true;
    }
  }
  // Connection: close marks the reply closed even when its body was framed.
  if (r.header("connection") == "close") r.closed = true;
  return r;
}

bool Client::readChunks(std::string& body) {
  for (;;) {
    std::size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    // stoul stops at the first non-hex character, so a chunk extension after ";" is ignored.
    const std::size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
    // A chunk needs its size line, CRLF, n data bytes and a closing CRLF: "3\r\none\r\n" gives eol
    // 1 and needs 1+2+3+2 = 8 bytes.
    while (buf_.size() < eol + 2 + n + 2) {
      if (!fill()) return false;
    }
    body.append(buf_, eol + 2, n);
    buf_.erase(0, eol + 2 + n + 2);
    // The last chunk, "0\r\n\r\n", takes 1+2+0+2 = 5 bytes, so no trailer lines are expected
    // before the next reply.
    if (n == 0) return true;
  }
}

bool Client::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Polls in 50 ms steps so the deadline is checked often; data that arrives is read and
    // dropped.
    if (::poll(&p, 1, 50) > 0) {
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // Only EOF or an error counts as closed.
      if (n <= 0) return true;
    }
  }
  return false;
}

Client::ServerSide Client::serverSide() const {
  sockaddr_in self{};
  sockaddr_in peer{};
  socklen_t len = sizeof self;
  // Either lookup failing gives the default: not open, nothing unread.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return {};
  len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
  // The server's socket is the entry whose local port is the server's and whose remote port is
  // ours; the kernel lists addresses as hex "ADDR:PORT" and queue sizes as hex "tx:rx".
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues;
    row >> slot >> local >> remote >> state >> queues;
    const auto port = [](const std::string& addr) {
      // The port is the hex after the colon: "0100007F:1F90" gives 8080.
      return static_cast<unsigned short>(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16));
    };
    // On the server's row, the local port is our peer's port and the remote port is our own.
    if (port(local) != ntohs(peer.sin_port) || port(remote) != ntohs(self.sin_port)) continue;
    ServerSide side;
    side.open = state == "01";  // established
    // The receive queue is the part after the colon: "00000000:0000000A" gives 10 bytes the server
    // has not read.
    side.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    return side;
  }
  // No matching row in the IPv4 table gives the default, as for a closed socket.
  return {};
}

void writeScript(const fs::path& path, std::string_view body) {
  // The fixed PATH keeps the script independent of the PATH the tests run with.
  writeFile(path, std::string("#!/bin/sh\nPATH=/usr/bin:/bin\n").append(body));
  // Mode 0755: owner rwx, and read and execute for group and others.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // The old value is recorded before apply, so the destructor can restore it exactly, or unset the
  // name when it had none.
  had_ = old != nullptr;
  if (had_) old_ = old;
  apply(value);
}

ScopedEnv::~ScopedEnv() { apply(had_ ? old_.c_str() : nullptr); }

void ScopedEnv::apply(const char* value) const {
  if (value != nullptr) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
  // tzset makes later local-time conversions see the new TZ at once.
  if (name_ == "TZ") tzset();
}

std::string readFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void expectPidsGone(const fs::path& file) {
  std::ifstream in(file);
  int count = 0;
  for (pid_t pid; in >> pid; ++count) {
    // kill with signal 0 only checks whether the process exists, and ESRCH means there is none;
    // errno is cleared first so a stale value cannot pass.
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  // An empty or missing file fails here rather than passing with nothing checked.
  EXPECT_GT(count, 0) << file;
}

std::size_t openFdCount() {
  std::size_t n = 0;
  // The count includes the descriptor the iterator opens to list the directory; comparing two
  // calls cancels it out.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

bool withSpareFds(std::size_t spare, const std::function<void()>& f) {
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return false;
  // New descriptors take the lowest free numbers below the limit, so the limit goes just past the
  // spare-th free number: holes in the table (inherited descriptors) must not add room.
  std::set<int> open;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  while (const dirent* e = ::readdir(dir)) {
    // The listing's own descriptor is left out, since it is closed right after.
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(dir))
      open.insert(std::atoi(e->d_name));
  }
  ::closedir(dir);
  rlim_t limit = 0;
  // With {0,1,2,5} open and spare 2: 3 and 4 are free, 5 is skipped, and the loop stops at limit
  // 6, so exactly 3 and 4 can still be opened.
  for (std::size_t free = 0;; ++limit) {
    if (open.contains(static_cast<int>(limit))) continue;
    if (free++ == spare) break;
  }
  // Only the soft limit drops; the hard limit stays, so the old soft limit can be restored
  // afterwards.
  const rlimit low{limit, old.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
  f();
  return ::setrlimit(RLIMIT_NOFILE, &old) == 0;
}

bool noChildren() {
  errno = 0;
  // Only ECHILD counts as none left. A call that finds an exited child reaps it and returns false.
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

Reply request(unsigned short port, std::string_view method, std::string_view target,
              std::string_view extraHeaders, std::string_view body) {
  Client c(port);
  std::string req;
  // Host is sent because HTTP/1.1 requires it; extraHeaders must end each of its lines with
  // "\r\n".
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  req.append(extraHeaders);
  // Content-Length is sent only for a non-empty body.
  if (!body.empty()) req.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  // Connection: close makes the server end the connection after this reply, which the client is
  // then dropped with.
  req.append("Connection: close\r\n\r\n");
  req.append(body);
  c.send(req);
  // A HEAD reply is read without a body, whatever its length header says.
  return c.read(method == "HEAD");
}

}  // namespace tidefold::test
