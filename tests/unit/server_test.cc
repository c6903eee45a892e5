// The HTTP layer over real loopback sockets: routing, framing, limits and bad input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "api/replies.h"
#include "api/static_files.h"
#include "app/routes.h"
#include "base/constants.h"
#include "base/os.h"
#include "history/diff_runner.h"
#include "http/file_serving.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

using test::Client;
using test::request;

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    roots_.mountRoot = tmp_.str() + "/mnt";
    roots_.snapshotRoot = tmp_.str() + "/snap";
  }
  test::TempDir tmp_;
  Roots roots_;
  DiffRunner diffs_;
  http::Router router_ = makeRouter(roots_, diffs_);
  test::TestServer server_{router_};
};

TEST_F(ServiceTest, PageIsServedForEveryPathOutsideApi) {
  const std::string page(*readStaticFile("index.html"));
  for (const char* target : {"/", "/some/deep/path?file=a.txt", "/api", "/index.html"}) {
    for (const char* method : {"GET", "POST", "PUT", "post"}) {
      const auto r = request(server_.port(), method, target);
      EXPECT_EQ(r.status, 200) << method << " " << target;
      EXPECT_EQ(r.header("content-type"), "text/html");
      EXPECT_EQ(r.body, page);
      EXPECT_TRUE(r.has("date"));
    }
  }
}

TEST_F(ServiceTest, UnknownApiPathsArePlainTextNotFound) {
  for (const char* target : {"/api/", "/api/history/", "/api/x", "/api/History"}) {
    const auto r = request(server_.port(), "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
}

// A request the service refuses before its handler runs (every worker busy, the user's share
// taken) is answered in the form its endpoint's errors take: the page reads history and restore
// errors as JSON.
TEST_F(ServiceTest, RefusalsTakeTheFormOfTheEndpointsErrors) {
  const struct {
    const char* path;
    const char* body;
    const char* type;  // "" when the reply is left to sniffing
  } cases[] = {
      {"/api/history", "{\"error\":\"503 Service Unavailable\"}\n", "application/json"},
      {"/api/restore", "{\"error\":\"503 Service Unavailable\"}\n", ""},
      {"/api/download", "503 Service Unavailable\n", "text/plain; charset=utf-8"},
      {"/", "503 Service Unavailable\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = c.path;
    http::ResponseWriter w;
    const http::Route* route = router_.route(req, w);
    ASSERT_NE(route, nullptr) << c.path;
    route->errorReply(w, "503 Service Unavailable", 503);
    EXPECT_EQ(w.status(), 503) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
    const std::string* type = w.header().find("Content-Type");
    EXPECT_EQ(type != nullptr ? *type : "", c.type) << c.path;
  }
}

TEST_F(ServiceTest, UncleanPathsAreRedirectedWithTheQuery) {
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"//api/history?file=a%20b", "/api/history?file=a%20b"},
      {"/a/./b", "/a/b"},
      {"/a/../api/restore", "/api/restore"},
      {"/a//b/", "/a/b/"},
      {"/%2e%2e/x", "/x"},
      {"/a%20b/../c%0d%0a", "/c%0D%0A"},
  };
  for (const auto& c : cases) {
    const auto r = request(server_.port(), "GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
  }
}

TEST_F(ServiceTest, HeadGetsHeadersWithoutBody) {
  const std::string page(*readStaticFile("index.html"));
  Client c(server_.port());
  // A second request pipelined behind HEAD shows that no body bytes were sent for it.
  c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\nGET /api/x HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(page.size()));
  EXPECT_EQ(head.header("content-type"), "text/html");
  const auto next = c.read();
  EXPECT_EQ(next.status, 404);
  EXPECT_EQ(next.body, "404 page not found\n");
}

TEST_F(ServiceTest, KeepAliveFollowsProtocolVersion) {
  {
    Client c(server_.port());
    c.send("GET /api/x HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c.read().status, 404);
    EXPECT_EQ(c.read().status, 200);
    EXPECT_FALSE(c.waitClosed(std::chrono::milliseconds(100)));
  }
  {
    Client c(server_.port());
    c.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
    EXPECT_TRUE(c.waitClosed());
  }
  {
    Client c(server_.port());
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
    EXPECT_FALSE(c.waitClosed(std::chrono::milliseconds(100)));
  }
  {
    Client c(server_.port());
    c.send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
    EXPECT_TRUE(c.waitClosed());
  }
}

TEST_F(ServiceTest, MalformedRequestsGet400AndTheServerGoesOn) {
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",  // no Host
      "GET relative HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  for (const char* raw : bad) {
    Client c(server_.port());
    c.send(raw);
    const auto r = c.read();
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_TRUE(c.waitClosed()) << raw;
  }
  EXPECT_EQ(request(server_.port(), "GET", "/").status, 200);
}

TEST_F(ServiceTest, MangledRequestsNeverTakeTheServerDown) {
  // Valid requests with bytes flipped, cut short or repeated: each connection gets a reply or is
  // closed, and the server keeps answering. Fixed seed, bounded count.
  const std::string base[] = {
      "GET /api/history?file=a.txt HTTP/1.1\r\nHost: t\r\nX-QZ-User-ID: u\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
      "HEAD //x/../y HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
  };
  std::mt19937 rng(12345);
  for (int i = 0; i < 300; ++i) {
    std::string req = base[i % 3];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % req.size();
      switch (rng() % 3) {
        case 0:
          req[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          req.resize(at + 1);
          break;
        default:
          req.insert(at, req.substr(at, rng() % 8));
          break;
      }
    }
    Client c(server_.port());
    c.send(req);
    ::shutdown(c.fd(), SHUT_WR);  // a request cut short must not wait for more bytes
    const auto r = c.read();
    EXPECT_TRUE(r.closed || (r.status >= 100 && r.status < 600)) << i;
  }
  EXPECT_EQ(request(server_.port(), "GET", "/").status, 200);
}

TEST_F(ServiceTest, HeaderBlockIsLimitedToOneMebibyte) {
  const std::string line = "X-Filler: " + std::string(1000, 'x') + "\r\n";
  std::string below;
  while (below.size() + line.size() < 1000 * 1024) below += line;
  EXPECT_EQ(request(server_.port(), "GET", "/", below).status, 200);

  std::string above;
  while (above.size() < 1100 * 1024) above += line;
  Client c(server_.port());
  c.send("GET / HTTP/1.1\r\nHost: t\r\n" + above + "\r\n");
  EXPECT_EQ(c.read().status, 431);
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(ServiceTest, EndlessHeaderIsCutOff) {
  Client c(server_.port());
  c.send("GET / HTTP/1.1\r\nHost: t\r\nX-Endless: ");
  const std::string chunk(64 * 1024, 'y');
  // Bounded: well past the limit, then the server must have answered and closed.
  for (int i = 0; i < 40; ++i) c.send(chunk);
  EXPECT_EQ(c.read().status, 431);
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(ServiceTest, OptionsStarAndAbsoluteFormTargets) {
  EXPECT_EQ(request(server_.port(), "OPTIONS", "*").status, 200);
  const auto r = request(server_.port(), "GET", "http://example.test/api/x?y=1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(request(server_.port(), "GET", "http://example.test//api/history").header("location"),
            "/api/history");
}

TEST_F(ServiceTest, HistoryErrorsAreJson) {
  const auto r = request(server_.port(), "GET", "/api/history?file=a.txt");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"Missing X-QZ-User-ID\"}\n");
}

// Handlers made for the layer's own behaviour.
class LayerTest : public ::testing::Test {
 protected:
  LayerTest() {
    router_.handle(
        "/",
        [](http::ResponseWriter& w, const http::Request& req) {
          w.header().set("X-Method", req.method);
          w.write(req.body);
        },
        http::Blocking::no, kEchoBody);
    router_.handle("/inject", [](http::ResponseWriter& w, const http::Request&) {
      using namespace std::string_literals;
      w.header().set("Content-Disposition", "attachment; filename=\"a\r\nSet-Cookie: x=1\0b\""s);
      w.write("x");
    });
    router_.handle("/json", [](http::ResponseWriter& w, const http::Request&) {
      jsonError(w, "bad <b>", 418);
      w.header().set("X-Too-Late", "1");
    });
    // What a handler sees of its request, to show nothing of one reaches the next.
    router_.handle(
        "/fields",
        [](http::ResponseWriter& w, const http::Request& req) {
          const std::string* a = req.headers.find("X-A");
          if (a != nullptr) w.header().set("X-Seen-A", *a);
          w.write(req.method + "|" + req.target + "|" + req.rawQuery + "|" +
                  std::to_string(req.headers.entries().size()) + "|" + (a ? *a : "-") + "|" +
                  req.body + "|" + (req.bodyTruncated ? "cut" : "whole"));
        },
        http::Blocking::no, 4);
    router_.handle("/throw",
                   [](http::ResponseWriter&, const http::Request&) { throw std::bad_alloc(); });
    router_.handle(
        "/slow",
        [this](http::ResponseWriter& w, const http::Request&) {
          std::unique_lock lock(mu_);
          slowStarted_ = true;
          cv_.notify_all();
          cv_.wait(lock, [this] { return release_; });
          w.write("slow done");
        },
        http::Blocking::yes);
    router_.handle(
        "/waits",
        [this](http::ResponseWriter& w, const http::Request&) {
          std::unique_lock lock(mu_);
          ++waiting_;
          cv_.notify_all();
          cv_.wait(lock, [this] { return release_; });
          w.write("waited");
        },
        http::Blocking::waitsForSlots);
    router_.handle(
        "/quick", [](http::ResponseWriter& w, const http::Request&) { w.write("quick"); },
        http::Blocking::yes);
    router_.handle(
        "/quick-slow", [](http::ResponseWriter& w, const http::Request&) { w.write("quick"); },
        http::Blocking::waitsForSlots);
    // A long reply (at most 64 MiB); counts the producers that found their client not reading.
    router_.handle(
        "/flood",
        [this](http::ResponseWriter& w, const http::Request&) {
          const std::string piece(std::size_t{64} * 1024, 'x');
          bool stalled = false;
          for (int i = 0; i < 1024 && w.write(piece); ++i) {
            if (!stalled && !w.ready()) {
              stalled = true;
              const std::lock_guard lock(mu_);
              ++stalled_;
              cv_.notify_all();
            }
          }
        },
        http::Blocking::waitsForSlots);
  }

  static constexpr std::size_t kEchoBody = 1024;
  std::mutex mu_;
  std::condition_variable cv_;
  bool slowStarted_ = false;
  unsigned waiting_ = 0;  // /waits handlers running
  unsigned stalled_ = 0;  // /flood handlers whose client stopped reading
  bool release_ = false;
  http::Router router_;
};

TEST_F(LayerTest, ChunkedBodyAndExpectContinue) {
  test::TestServer server(router_);
  {
    Client c(server.port());
    c.send(
        "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    const auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello world");
  }
  {
    Client c(server.port());
    c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.read().status, 100);
    c.send("body");
    const auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body");
  }
}

// One connection's requests, short and long (beyond what a connection keeps for the next one),
// each seen by its handler with its own fields alone.
TEST_F(LayerTest, NothingOfARequestReachesTheNextOnItsConnection) {
  test::TestServer server(router_);
  const std::string longQuery = "q=" + std::string(3000, 'x');
  const std::string longA(40, 'a');
  // The reply's fields too: X-Seen-A echoes X-A when there is one.
  const struct {
    std::string request;
    std::string seen;
    std::string seenA;
  } cases[] = {
      {"POST /fields?" + longQuery + " HTTP/1.1\r\nHost: t\r\nX-A: " + longA +
           "\r\nContent-Length: 6\r\n\r\nabcdef",
       "POST|/fields?" + longQuery + "|" + longQuery + "|3|" + longA + "|abcd|cut", longA},
      {"GET /fields HTTP/1.1\r\nHost: t\r\n\r\n", "GET|/fields||1|-||whole", ""},
      {"PUT /fields?b=2 HTTP/1.1\r\nHost: t\r\nX-A: b\r\nContent-Length: 2\r\n\r\nxy",
       "PUT|/fields?b=2|b=2|3|b|xy|whole", "b"},
      {"GET /fields HTTP/1.1\r\nhost: t\r\n\r\n", "GET|/fields||1|-||whole", ""},
  };
  Client c(server.port());
  for (const auto& k : cases) {
    c.send(k.request);
    const auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k.seen);
    EXPECT_EQ(r.header("x-seen-a"), k.seenA) << k.seen;
  }
}

TEST_F(LayerTest, MethodsArePassedAsSent) {
  test::TestServer server(router_);
  for (const char* m : {"GET", "post", "PROPFIND", "DELETE"}) {
    EXPECT_EQ(request(server.port(), m, "/").header("x-method"), m);
  }
}

TEST_F(LayerTest, ControlBytesInHeaderValuesCannotSplitTheReply) {
  test::TestServer server(router_);
  const auto r = request(server.port(), "GET", "/inject");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("set-cookie"));
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"a  Set-Cookie: x=1 b\"");
}

TEST_F(LayerTest, UntypedBodiesAreSniffedAndLateHeadersDropped) {
  test::TestServer server(router_);
  const auto r = request(server.port(), "GET", "/json");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "{\"error\":\"bad \\u003cb\\u003e\"}\n");
  EXPECT_FALSE(r.has("x-too-late"));
  EXPECT_EQ(request(server.port(), "POST", "/", "", "<html><body>").header("content-type"),
            "text/html; charset=utf-8");
}

TEST_F(LayerTest, EscapedHandlerFailureIs500) {
  test::TestServer server(router_);
  EXPECT_EQ(request(server.port(), "GET", "/throw").status, 500);
  EXPECT_EQ(request(server.port(), "GET", "/").status, 200);
}

TEST_F(LayerTest, BlockingHandlerDoesNotStallOtherConnections) {
  test::TestServer server(router_);
  Client slow(server.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return slowStarted_; }));
  }
  // The slow handler is parked; other requests must still be answered.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request(server.port(), "GET", "/").status, 200);
  {
    std::lock_guard lock(mu_);
    release_ = true;
  }
  cv_.notify_all();
  EXPECT_EQ(slow.read().body, "slow done");
}

// Serves the file at path on /file; path must outlive the router's use.
void routeFile(http::Router& router, const std::string& path) {
  router.handle("/file", [&path](http::ResponseWriter& w, const http::Request& req) {
    auto fd = openPath(path, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    http::serveFile(w, req, std::move(fd.value()));
  });
}

// size bytes that no compression or pattern could fake, the same for the same size.
std::string randomBytes(std::size_t size) {
  std::string text(size, '\0');
  std::mt19937 gen(static_cast<unsigned>(size));
  for (char& c : text) c = static_cast<char>(gen());
  return text;
}

// An OS whose disk has stalled: nothing is in memory, and reads wait until the test lets them go.
class StalledDisk : public Os {
 public:
  // Bytes from coldFrom on are the ones not in memory.
  explicit StalledDisk(off_t coldFrom = 0) : coldFrom_(coldFrom) {}
  ssize_t readCached(int fd, void* buf, std::size_t n, off_t off) override {
    {
      const std::lock_guard lock(mu_);
      if (!released_ && off + static_cast<off_t>(n) > coldFrom_) return -EAGAIN;
    }
    return Os::readCached(fd, buf, n, off);
  }
  ssize_t pread(int fd, void* buf, std::size_t n, off_t off) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    lock.unlock();
    return Os::pread(fd, buf, n, off);
  }
  bool waitForRead() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_ > 0; });
  }
  void release() {
    const std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const off_t coldFrom_;
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned entered_ = 0;
  bool released_ = false;
};

// File bytes that are not in memory are read on a disk thread: while that read is stuck, the
// one I/O thread answers its other connections, and the file arrives whole afterwards.
TEST_F(LayerTest, StalledDiskReadDoesNotHoldUpTheIoThread) {
  test::TempDir tmp;
  const std::string path = tmp.str() + "/file";
  routeFile(router_, path);
  // One sent with its head, one in several sendfile steps.
  for (const std::size_t size : {std::size_t{3000}, sendfileStep + 12345}) {
    const std::string text = randomBytes(size);
    test::writeFile(path, text);
    StalledDisk disk;
    http::ServerOptions options = test::testServerOptions();
    options.ioThreads = 1;
    options.disk = &disk;
    test::TestServer server(router_, options);
    // Released before the server stops, so a failed check cannot leave its disk thread stuck.
    const std::unique_ptr<StalledDisk, void (*)(StalledDisk*)> releaseAtEnd(
        &disk, [](StalledDisk* d) { d->release(); });
    Client waiting(server.port());
    waiting.send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(disk.waitForRead()) << size;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request(server.port(), "POST", "/", "", "hi").body, "hi");
    disk.release();
    const auto r = waiting.read();
    EXPECT_EQ(r.status, 200) << size;
    EXPECT_TRUE(r.body == text) << size;
  }
}

// A reply that waited for room in the socket, then for the disk longer than the send-stall limit:
// the client read all along, so the reply is not cut.
TEST_F(LayerTest, WaitingForTheDiskIsNotTheClientsStall) {
  using namespace std::chrono_literals;
  test::TempDir tmp;
  const std::string path = tmp.str() + "/file";
  routeFile(router_, path);
  const std::string text = randomBytes(8 * cacheProbeSpan);
  test::writeFile(path, text);
  StalledDisk disk(static_cast<off_t>(6 * cacheProbeSpan));
  http::ServerOptions options = test::testServerOptions();
  options.ioThreads = 1;
  options.disk = &disk;
  // Long enough that a loaded machine's client reads before it runs out; the disk takes twice as
  // long.
  options.connection.sendStall = 1s;
  test::TestServer server(router_, options);
  const std::unique_ptr<StalledDisk, void (*)(StalledDisk*)> releaseAtEnd(
      &disk, [](StalledDisk* d) { d->release(); });
  std::thread releaser([&disk] {
    if (disk.waitForRead()) std::this_thread::sleep_for(2s);
    disk.release();
  });
  Client client(server.port());
  client.send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n");
  // Not read at first, so the reply waits for room (and its stall clock runs) before the disk.
  std::this_thread::sleep_for(150ms);
  const auto r = client.read();
  releaser.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == text) << r.body.size();
}

TEST_F(LayerTest, QuickBlockingWorkDoesNotQueueBehindSlowWork) {
  test::TestServer server(router_);
  // Every thread for slow work taken, and more such requests queued behind them.
  std::vector<std::unique_ptr<Client>> waiting;
  for (unsigned i = 0; i < maxWaitingHandlerThreads + 4; ++i) {
    waiting.push_back(std::make_unique<Client>(server.port()));
    waiting.back()->send("GET /waits HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10),
                             [this] { return waiting_ == maxWaitingHandlerThreads; }));
  }
  const auto quick = request(server.port(), "GET", "/quick");
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(waiting_, maxWaitingHandlerThreads);  // the queued ones still wait
    release_ = true;
  }
  cv_.notify_all();
  for (auto& c : waiting) EXPECT_EQ(c->read().body, "waited");
}

TEST_F(LayerTest, ClientsThatDoNotReadDoNotTakeEveryWorker) {
  test::TestServer server(router_);
  // More long replies nobody reads than there are threads for such work.
  std::vector<std::unique_ptr<Client>> stuck;
  for (unsigned i = 0; i < maxWaitingHandlerThreads + 4; ++i) {
    stuck.push_back(std::make_unique<Client>(server.port()));
    const int small = 4096;
    ::setsockopt(stuck.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stuck.back()->send("GET /flood HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20),
                             [this] { return stalled_ == maxWaitingHandlerThreads + 4; }))
        << stalled_ << " producers stalled";
  }
  const auto r = request(server.port(), "GET", "/quick-slow");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "quick");
  stuck.clear();  // the producers see their clients gone and end
}

// Requests waiting for a worker keep their heads: those draw on the input budget until their
// handler is done, so queued large heads are bounded even when their clients go on sending (which
// frees the buffer the head was read into). The newest beyond the budget are refused.
TEST_F(LayerTest, QueuedRequestsDrawOnTheInputBudget) {
  http::ServerOptions o = test::testServerOptions();
  o.handlerThreads = 1;
  o.sharedInput = std::size_t{2} * 1024 * 1024;
  test::TestServer server(router_, o);
  Client busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return slowStarted_; }));
  }
  // 400 kB heads, each followed by the first byte of a next request.
  const std::string big =
      "GET /quick HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(400000, 'x') + "\r\n\r\n";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send(big);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clients.back()->send("G");
  }
  // Each request is queued or refused once the server has read all its client sent: a refusal
  // is written before its connection reads on. Only then does no reply mean queued.
  bool allRead = false;
  for (int i = 0; i < 200 && !allRead; ++i) {
    allRead = std::all_of(clients.begin(), clients.end(),
                          [](const auto& c) { return c->serverSide().unread == 0; });
    if (!allRead) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(allRead);
  std::vector<Client*> queued;
  int refused = 0;
  for (auto& c : clients) {
    pollfd p{c->fd(), POLLIN, 0};
    if (::poll(&p, 1, 500) == 0) {
      queued.push_back(c.get());
      continue;
    }
    const int status = c->read().status;
    EXPECT_TRUE(status == 503 || status == 431) << status;
    ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LE(queued.size(), 5U);
  {
    const std::lock_guard lock(mu_);
    release_ = true;
    cv_.notify_all();
  }
  EXPECT_EQ(busy.read().body, "slow done");
  for (Client* c : queued) EXPECT_EQ(c->read().body, "quick");
  // All of it comes back. What the refused connections' buffers hold returns as the server sees
  // their close, which may come after the next request is read: bounded, a while is allowed.
  clients.clear();
  for (int i = 0; i < 4; ++i) {
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Client c(server.port());
      c.send(big);
      status = c.read().status;
    }
    EXPECT_EQ(status, 200) << i;
  }
}

// An orderly stop: idle connections end at once, a request under way is answered (and its
// connection then closed), no new connection is served, and serve() returns when none is left.
// A request that outlasts the grace period gets no answer: serve() returns when it has passed.
TEST_F(LayerTest, ShutdownAnswersWhatIsUnderWayAndClosesTheRest) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "answered within the grace period" : "grace period runs out");
    {
      const std::lock_guard lock(mu_);
      slowStarted_ = false;
      release_ = false;
    }
    auto server = std::make_unique<http::Server>(router_, test::testServerOptions());
    ASSERT_FALSE(server->listen("127.0.0.1:0").has_value());
    const unsigned short port = server->port();
    std::atomic<bool> served{false};
    std::chrono::steady_clock::time_point servedAt;  // read after the join
    std::thread t([&] {
      EXPECT_FALSE(server->serve().has_value());
      servedAt = std::chrono::steady_clock::now();
      served = true;
    });
    Client idle(port);
    idle.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(idle.read().status, 200);
    Client busy(port);
    busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    {
      std::unique_lock lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return slowStarted_; }));
    }

    const auto grace = std::chrono::milliseconds(released ? 10000 : 300);
    const auto began = std::chrono::steady_clock::now();
    server->shutdown(grace);
    EXPECT_TRUE(idle.waitClosed());
    // The request under way holds serve() back. A slow machine may use up the short grace period
    // before this point, so there the time serve() returned is checked instead, below.
    if (released) {
      EXPECT_FALSE(served.load());
    }
    EXPECT_ANY_THROW(Client late(port));  // refused: nobody listens any more
    auto release = [this] {
      {
        const std::lock_guard lock(mu_);
        release_ = true;
      }
      cv_.notify_all();
    };
    if (released) {
      release();
      const auto r = busy.read();
      EXPECT_EQ(r.body, "slow done");
      EXPECT_EQ(r.header("connection"), "close");
      t.join();
    } else {
      t.join();
      EXPECT_GE(servedAt - began, grace);
      release();
      server.reset();
      EXPECT_TRUE(busy.waitClosed());
      EXPECT_EQ(busy.read().status, 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  }
}

// Slow clients, on short limits: a head sent a byte at a time gets 408 and a close, while an idle
// keep-alive connection is left alone; a reply nobody reads is cut, for a large download and a
// long history alike, and the history's diffs stop.
TEST(SlowClients, HeadsAndRepliesHaveTimeLimits) {
  using namespace std::chrono_literals;
  test::TempDir tmp;
  Roots roots;
  roots.mountRoot = tmp.str() + "/mnt";
  roots.snapshotRoot = tmp.str() + "/snap";
  const std::string home = roots.mountRoot + "/home/u1";
  const std::string copy = roots.snapshotRoot + "/u1.01/home";
  // Far more than socket buffers hold: a 32 MB download, and a history whose one diff removes a
  // 16 MB copy's lines.
  test::writeFile(copy + "/big.bin", std::string(32000000, 'b'), 1600000000);
  test::writeFile(home + "/big.bin", "live\n", 1700000000);
  std::string text;
  for (int l = 0; text.size() < 16000000; ++l) text += "old line " + std::to_string(l) + "\n";
  test::writeFile(copy + "/f.txt", text, 1600000000);
  test::writeFile(home + "/f.txt", "new\n", 1700000000);

  http::ServerOptions o = test::testServerOptions();
  o.connection.requestTimeout = 500ms;
  o.connection.sendStall = 500ms;
  DiffRunner diffs({.slots = 2});
  const http::Router router = makeRouter(roots, diffs);
  test::TestServer server(router, o);

  // A byte every 100 ms, of a head or of a body: the clock does not restart with each byte.
  const struct {
    const char* name;
    std::string whole;  // sent at once
    std::string slow;   // then a byte every 100 ms
  } trickles[] = {
      {"head", "", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"body",
       "POST /api/restore HTTP/1.1\r\nHost: x\r\nX-QZ-User-ID: u1\r\nContent-Length: 39\r\n\r\n",
       R"({"file":"f.txt","snapshot":"u1.01"}    )"},
  };
  for (const auto& t : trickles) {
    SCOPED_TRACE(t.name);
    Client c(server.port());
    const auto began = std::chrono::steady_clock::now();
    c.send(t.whole);
    for (const char ch : t.slow) {
      c.send(std::string_view(&ch, 1));
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) break;
    }
    const auto r = c.read();
    EXPECT_EQ(r.status, 408);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(c.waitClosed());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
  {
    // Idle between requests is not a slow head.
    Client c(server.port());
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send(get);
    EXPECT_EQ(c.read().status, 200);
    std::this_thread::sleep_for(1200ms);
    c.send(get);
    EXPECT_EQ(c.read().status, 200);
  }
  const struct {
    const char* target;
    bool chunked;
  } neverRead[] = {
      {"/api/download?file=big.bin&snapshot=u1.01", false},
      {"/api/history?file=f.txt", true},
  };
  for (const auto& c : neverRead) {
    SCOPED_TRACE(c.target);
    Client idle(server.port());
    idle.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nX-QZ-User-ID: u1\r\n\r\n");
    // The server gives up on the reply before the client reads a byte (until then the client
    // could still read it whole), and its work stops.
    bool cut = false;
    for (int i = 0; i < 300 && !cut; ++i) {
      std::this_thread::sleep_for(100ms);
      cut = !idle.serverSide().open;
    }
    ASSERT_TRUE(cut);
    bool stopped = false;
    for (int i = 0; i < 150 && !stopped; ++i) {
      stopped = diffs.idleSlots() == 2U && test::noChildren();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(stopped);
    const auto r = idle.read();
    EXPECT_EQ(r.status, 200);
    if (c.chunked) {
      EXPECT_FALSE(r.complete);
    } else {
      EXPECT_LT(r.body.size(), 32000000U);
    }
  }
}

TEST(ServerListen, DualStackAndPortInUse) {
  http::Router router;
  router.handle("/", [](http::ResponseWriter& w, const http::Request&) { w.write("ok"); });
  http::Server server(router, test::testServerOptions());
  ASSERT_FALSE(server.listen(":0").has_value());
  const unsigned short port = server.port();
  std::thread t([&] { (void)server.serve(); });

  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(rc, 0) << "family " << family;
    ::close(fd);
  }

  http::Server second(router, test::testServerOptions());
  const std::string addr = std::string(":").append(std::to_string(port));
  const auto err = second.listen(addr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message,
            std::string("listen tcp ").append(addr).append(": bind: address already in use"));

  server.stop();
  t.join();
}

}  // namespace
}  // namespace tidefold
