// Replies of blocking handlers over real loopback sockets: long bodies leave while they are
// written, a client that goes away stops the work, and failures end one connection only.
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/constants.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

using namespace std::chrono_literals;
using test::Client;

// Produces `n` bytes in 16 KiB writes and records how the production ended.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest() {
    router_.handle(
        "/stream",
        [this](http::ResponseWriter& w, const http::Request& req) {
          const std::size_t n = std::stoul(req.rawQuery);
          const std::string piece(16 * 1024, 'x');
          std::size_t sent = 0;
          while (sent < n) {
            const std::size_t k = std::min(piece.size(), n - sent);
            sent += k;
            if (!w.write(std::string_view(piece).substr(0, k))) break;
            streaming_ = true;
          }
          produced_ = sent;
          stopSeen_ = w.stopToken().stop_requested();
          done_ = true;
        },
        http::Blocking::yes);
    router_.handle(
        "/fail-midway",
        [](http::ResponseWriter& w, const http::Request&) {
          w.write(std::string(200 * 1024, 'y'));
          throw std::bad_alloc();
        },
        http::Blocking::yes);
    router_.handle(
        "/blocking", [](http::ResponseWriter& w, const http::Request&) { w.write("ok"); },
        http::Blocking::yes);
    // Holds back while the client does not read, as the history's diffs do; gives up after
    // about 20 s.
    router_.handle(
        "/patient",
        [this](http::ResponseWriter& w, const http::Request&) {
          const std::string piece(64 * 1024, 'p');
          for (int i = 0; i < 2000 && !w.stopToken().stop_requested(); ++i) {
            if (w.ready()) {
              w.write(piece);
            } else {
              waiting_ = true;
              std::this_thread::sleep_for(10ms);
            }
          }
          patientStopped_ = w.stopToken().stop_requested();
        },
        http::Blocking::yes);
  }

  bool waitDone() {
    for (int i = 0; i < 500 && !done_; ++i) std::this_thread::sleep_for(10ms);
    return done_;
  }

  http::Router router_;
  std::atomic<std::size_t> produced_{0};
  std::atomic<bool> stopSeen_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> patientStopped_{false};
};

TEST_F(StreamTest, OneUsersManyRequestsLeaveRoomForOthers) {
  std::latch release(1);
  std::atomic<unsigned> holding{0};
  router_.handle(
      "/held",
      [&](http::ResponseWriter& w, const http::Request& req) {
        if (*req.headers.find("X-QZ-User-ID") == "many") {
          ++holding;
          release.wait();
        }
        w.write("ok");
      },
      http::Blocking::waitsForSlots);
  test::TestServer server(router_);
  const std::string request = "GET /held HTTP/1.1\r\nHost: h\r\nX-QZ-User-ID: many\r\n\r\n";
  std::vector<std::unique_ptr<Client>> held;
  for (unsigned i = 0; i < maxHistoriesPerUser; ++i) {
    held.push_back(std::make_unique<Client>(server.port()));
    held.back()->send(request);
  }
  // Every held request has reached its handler (there are threads for all of them) before the
  // one beyond the share is sent; otherwise that one could overtake a held one.
  for (int i = 0; i < 1000 && holding < maxHistoriesPerUser; ++i) std::this_thread::sleep_for(10ms);
  if (holding != maxHistoriesPerUser) release.count_down();  // so the server can stop
  ASSERT_EQ(holding.load(), maxHistoriesPerUser);
  Client extra(server.port());
  extra.send(request);
  const auto refused = extra.read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "1");
  const auto other = test::request(server.port(), "GET", "/held", "X-QZ-User-ID: other\r\n");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "ok");
  release.count_down();
  for (auto& c : held) EXPECT_EQ(c->read().body, "ok");
  // Their places are given back.
  extra.send(request);
  EXPECT_EQ(extra.read().status, 200);
}

// A request's place among its user's is free again before its reply goes out, so the user's next
// request, sent as soon as the reply has come, is not turned away. All on one CPU, where the
// connection's thread, woken by the reply, often runs before the worker that handed it over has
// finished.
TEST_F(StreamTest, APlaceIsFreeOnceItsReplyHasCome) {
  router_.handle(
      "/quick", [](http::ResponseWriter& w, const http::Request&) { w.write("ok"); },
      http::Blocking::waitsForSlots);
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // the server's threads inherit it
  http::ServerOptions options = test::testServerOptions();
  options.waitingPerTenant = 1;
  int busy = 0;
  {
    test::TestServer server(router_, options);
    Client c(server.port());
    for (int i = 0; i < 2000; ++i) {
      c.send("GET /quick HTTP/1.1\r\nHost: h\r\nX-QZ-User-ID: u\r\n\r\n");
      if (c.read().status != 200) ++busy;
    }
  }
  ::sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(busy, 0);
}

TEST_F(StreamTest, LongBodiesAreFramedByProtocolVersion) {
  test::TestServer server(router_);
  const std::size_t small = streamAfterBytes;
  const std::size_t big = 3 * 1024 * 1024 + 7;
  const struct {
    const char* name;
    std::string request;
    bool head;
    std::size_t want;
    const char* framing;  // "length", "chunked" or "close"
  } cases[] = {
      {"small 1.1", "GET /stream?" + std::to_string(small) + " HTTP/1.1\r\nHost: h\r\n\r\n", false,
       small, "length"},
      {"big 1.1", "GET /stream?" + std::to_string(big) + " HTTP/1.1\r\nHost: h\r\n\r\n", false, big,
       "chunked"},
      {"big 1.0", "GET /stream?" + std::to_string(big) + " HTTP/1.0\r\n\r\n", false, big, "close"},
      {"big HEAD", "HEAD /stream?" + std::to_string(big) + " HTTP/1.1\r\nHost: h\r\n\r\n", true, 0,
       "chunked"},
  };
  for (const auto& c : cases) {
    done_ = false;
    Client client(server.port());
    client.send(c.request);
    const auto r = client.read(c.head);
    // A HEAD reply's head can arrive before its producer has counted what it made.
    ASSERT_TRUE(waitDone()) << c.name;
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body.size(), c.want) << c.name;
    EXPECT_TRUE(r.complete) << c.name;
    const std::string framing = r.header("transfer-encoding") == "chunked" ? "chunked"
                                : r.has("content-length")                  ? "length"
                                                                           : "close";
    EXPECT_EQ(framing, c.framing) << c.name;
    if (std::string_view(c.framing) != "close") {
      // The connection goes on: a second request on it is answered.
      client.send("GET /blocking HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(client.read().body, "ok") << c.name;
    }
  }
  // A HEAD reply wants no body, so its producer stops at once.
  EXPECT_LT(produced_.load(), 1024U * 1024);
}

TEST_F(StreamTest, AClientThatGoesAwayStopsTheProducer) {
  test::TestServer server(router_);
  {
    Client client(server.port());
    client.send("GET /stream?10000000000 HTTP/1.1\r\nHost: h\r\n\r\n");
    char buf[4096];
    ASSERT_GT(::recv(client.fd(), buf, sizeof buf, 0), 0);
    // Leave with a reset, as a crashed or killed client does.
    const linger reset{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ASSERT_TRUE(waitDone());
  EXPECT_TRUE(stopSeen_);
  EXPECT_LT(produced_.load(), 100U * 1024 * 1024);
  EXPECT_EQ(test::request(server.port(), "GET", "/blocking").body, "ok");
}

TEST_F(StreamTest, StoppingTheServerEndsRepliesThatWaitForTheirClient) {
  auto server = std::make_unique<test::TestServer>(router_);
  // Both ways of waiting: for room (ready), and inside a write.
  Client patient(server->port());
  patient.send("GET /patient HTTP/1.1\r\nHost: h\r\n\r\n");
  Client blocked(server->port());
  blocked.send("GET /stream?10000000000 HTTP/1.1\r\nHost: h\r\n\r\n");
  // Both handlers have started; a request not yet taken by a worker is not what this tests.
  for (int i = 0; i < 1000 && !(waiting_ && streaming_); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(waiting_);
  ASSERT_TRUE(streaming_);
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(patientStopped_);
  EXPECT_TRUE(done_);
  EXPECT_TRUE(stopSeen_);
}

TEST_F(StreamTest, AHandlerThatFailsMidwayLeavesTheBodyVisiblyBroken) {
  test::TestServer server(router_);
  Client client(server.port());
  client.send("GET /fail-midway HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto r = client.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(test::request(server.port(), "GET", "/blocking").body, "ok");
}

TEST_F(StreamTest, NoWorkerThreadMeansServiceUnavailableNotACrash) {
  test::TestServer server(router_, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  for (int i = 0; i < 3; ++i) {
    const auto r = test::request(server.port(), "GET", "/blocking");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "503 Service Unavailable\n");
  }
}

}  // namespace
}  // namespace tidefold
