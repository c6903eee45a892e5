// The history reply sent while its diffs run: the same bytes as the whole reply built at once,
// in every framing, and a client that stops reading or leaves stops the work.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/routes.h"
#include "history/diff_runner.h"
#include "history/snapshots.h"
#include "history/versions.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

using namespace std::chrono_literals;

class HistoryStream : public ::testing::Test {
 protected:
  HistoryStream() {
    roots.mountRoot = tmp.str() + "/mnt";
    roots.snapshotRoot = tmp.str() + "/snap";
  }

  // versions copies of f.txt, each of lines lines that all change from one to the next (with
  // escaped and multi-byte characters, which long texts cut across their pieces).
  void makeHistory(int versions, int lines) {
    for (int v = 1; v <= versions; ++v) {
      std::string text;
      for (int l = 0; l < lines; ++l)
        text += "version " + std::to_string(v) + " line <" + std::to_string(l) + "> é快\n";
      const std::string dir = roots.snapshotRoot + "/u1." + (v < 10 ? "0" : "") + std::to_string(v);
      test::writeFile(dir + "/home/f.txt", text, 1600000000 + v);
    }
    test::writeFile(roots.mountRoot + "/home/u1/f.txt", "live\n", 1700000000);
  }

  // The reply as built whole, before any streaming.
  std::string buffered() {
    auto snaps = scanSnapshots(roots, "u1", "f.txt");
    auto history = test::wholeHistory(roots.mountRoot + "/home/u1/f.txt", snaps.value(), "f.txt",
                                      roots.mountRoot + "/home/u1", runner);
    return test::historyJson(history.value());
  }

  // cond is asked once per round: it may keep state (the settling check below does).
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir tmp;
  Roots roots;
  DiffRunner runner;
};

TEST_F(HistoryStream, EveryFramingCarriesTheBufferedBytes) {
  for (const auto& [versions, lines] : {std::pair{3, 5}, std::pair{40, 200}, std::pair{3, 20000}}) {
    makeHistory(versions, lines);
    const std::string want = buffered();
    const bool longReply = want.size() > streamAfterBytes;
    const http::Router router = makeRouter(roots, runner);
    test::TestServer server(router);
    const std::string target = "/api/history?file=f.txt";
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      test::Client c(server.port());
      c.send(std::string("GET ") + target + " " + version +
             "\r\nHost: h\r\nX-QZ-User-ID: u1\r\n\r\n");
      const auto r = c.read();
      EXPECT_EQ(r.status, 200) << version << " " << versions;
      EXPECT_EQ(r.body, want) << version << " " << versions;
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.has("content-length"), !longReply) << version;
      EXPECT_EQ(r.chunked, longReply && std::string_view(version) == "HTTP/1.1") << version;
    }
    // HEAD runs no diff, so its length is unknown: the head announces a body sent as written.
    const auto head = test::request(server.port(), "HEAD", target, "X-QZ-User-ID: u1\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("transfer-encoding"), "chunked");
    EXPECT_EQ(head.header("content-type"), "application/json");
  }
}

// The texts that are not plain diff output (none printed: metadata only, or nothing for the
// first version; a run that cannot start; one stopped at its deadline after part of a line) go
// out streamed exactly as built whole.
TEST_F(HistoryStream, TextsBesideDiffOutputCarryTheBufferedBytes) {
  test::writeFile(roots.snapshotRoot + "/u1.01/home/f.txt", "", 1600000001);
  test::writeFile(roots.snapshotRoot + "/u1.02/home/f.txt", "a <b>\n", 1600000002);
  test::writeFile(roots.snapshotRoot + "/u1.03/home/f.txt", "a <b>\n", 1600000003);
  test::writeFile(roots.mountRoot + "/home/u1/f.txt", "c \xe2\x80\xa8", 1700000000);
  const auto slow = tmp.path() / "slow-diff";
  test::writeScript(slow, "printf 'part \\342\\200'; exec sleep 30");
  const struct {
    const char* name;
    DiffRunnerOptions options;
  } cases[] = {
      {"diff", {}},
      {"unavailable", {.program = (tmp.path() / "missing-diff").string()}},
      {"stopped", {.deadline = std::chrono::seconds(1), .program = slow.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiffRunner diffs(c.options);
    auto snaps = scanSnapshots(roots, "u1", "f.txt");
    auto history = test::wholeHistory(roots.mountRoot + "/home/u1/f.txt", snaps.value(), "f.txt",
                                      roots.mountRoot + "/home/u1", diffs);
    const std::string want = test::historyJson(history.value());
    const http::Router router = makeRouter(roots, diffs);
    test::TestServer server(router);
    const auto r =
        test::request(server.port(), "GET", "/api/history?file=f.txt", "X-QZ-User-ID: u1\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
  }
}

// A reply that will be streamed anyway sends its newest elements as soon as each is whole, not
// once the first streamAfterBytes are written: here every diff but the two newest hangs.
TEST_F(HistoryStream, ALongHistorySendsItsFirstElementsBeforeTheRest) {
  makeHistory(400, 1);
  const std::string want = buffered();
  const std::size_t firstEnd = want.find("},{");
  ASSERT_NE(firstEnd, std::string::npos);
  const std::size_t secondEnd = want.find("},{", firstEnd + 1);
  ASSERT_NE(secondEnd, std::string::npos);
  const auto stuck = tmp.path() / "stuck-diff";
  // The newest comparison reads the live file as /dev/fd/3; the next one's newer copy is the last
  // snapshot in name order, u1.99.
  test::writeScript(stuck,
                    "case \" $* \" in *' /dev/fd/3 '*|*/u1.99/*) exec diff \"$@\";; esac; "
                    "exec sleep 30");
  DiffRunner diffs(DiffRunnerOptions{.program = stuck.string()});
  const http::Router router = makeRouter(roots, diffs);
  test::TestServer server(router);
  {
    test::Client c(server.port());
    c.send("GET /api/history?file=f.txt HTTP/1.1\r\nHost: h\r\nX-QZ-User-ID: u1\r\n\r\n");
    std::string got;
    std::string body;
    const std::string first = want.substr(0, secondEnd + 1);
    for (int i = 0; i < 100 && body.find(first) == std::string::npos; ++i) {
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[65536];
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // The chunks' data without their size lines: enough to find the elements in.
      body.clear();
      for (std::size_t at = got.find("\r\n\r\n"); at != std::string::npos;) {
        const std::size_t line = at + 4;
        const std::size_t end = got.find("\r\n", line);
        if (end == std::string::npos) break;
        const std::size_t size = std::stoul(got.substr(line, end - line), nullptr, 16);
        if (size == 0 || got.size() < end + 2 + size) {
          body += got.substr(std::min(got.size(), end + 2));
          break;
        }
        body += got.substr(end + 2, size);
        at = end + size;
      }
    }
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got.substr(0, 300);
    EXPECT_NE(body.find(first), std::string::npos) << got.substr(0, 300);
    const linger reset{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // The client's reset stops the hanging runs.
  EXPECT_TRUE(eventually([&] { return diffs.idleSlots() > 0 && test::noChildren(); }));
}

TEST_F(HistoryStream, AVersionHandedOverIsNotKeptBehind) {
  makeHistory(5, 50);
  auto snaps = scanSnapshots(roots, "u1", "f.txt");
  auto planned = planHistory(roots.mountRoot + "/home/u1/f.txt", snaps.value(), "f.txt",
                             roots.mountRoot + "/home/u1");
  ASSERT_TRUE(planned.ok());
  HistoryPlan& plan = planned.value();
  std::string reply;
  ASSERT_EQ(processDiffs(plan, runner, {}, [&](std::string_view bytes) { reply += bytes; }),
            DiffEnd::complete);
  std::size_t withDiff = 0;
  for (std::size_t at = 0; (at = reply.find(",\"diff\":", at)) != std::string::npos; ++at) {
    ++withDiff;
  }
  EXPECT_EQ(withDiff, 6U);
  // A long history must not pile up in the plan while it streams.
  for (const VersionInfo& v : plan.versions) EXPECT_TRUE(v.Diff.empty());
}

TEST_F(HistoryStream, ErrorsAreDecidedBeforeTheFirstByte) {
  makeHistory(40, 200);
  const http::Router router = makeRouter(roots, runner);
  test::TestServer server(router);
  const auto r =
      test::request(server.port(), "GET", "/api/history?file=..%2Fx", "X-QZ-User-ID: u1\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"Invalid path\"}\n");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(HistoryStream, AClientThatLeavesOrStopsReadingHoldsNoDiff) {
  // Far more reply than socket buffers hold: about 1.3 MB of diff per version.
  const int versions = 30;
  makeHistory(versions, 20000);
  const auto counter = tmp.path() / "runs";
  test::writeScript(tmp.path() / "counting-diff",
                    "echo run >>'" + counter.string() + "'; exec diff \"$@\"");
  DiffRunner counting(
      DiffRunnerOptions{2, std::chrono::seconds(60), (tmp.path() / "counting-diff").string(), 4});
  auto runs = [&] {
    const std::string log = test::readFile(counter);
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  };
  const http::Router router = makeRouter(roots, counting);
  test::TestServer server(router);
  const std::string request =
      "GET /api/history?file=f.txt HTTP/1.1\r\nHost: h\r\nX-QZ-User-ID: u1\r\n\r\n";

  {
    // Stops reading: the runs already started end, no more start, and the slots come back.
    test::Client idle(server.port());
    idle.send(request);
    ASSERT_TRUE(eventually([&] { return runs() > 0; }));
    int before = -1;
    ASSERT_TRUE(eventually([&] {
      const int now = runs();
      const bool settled = now == before && counting.idleSlots() == 2;
      before = now;
      std::this_thread::sleep_for(200ms);
      return settled;
    }));
    EXPECT_LT(runs(), versions);
  }
  // The idle client's close ends its request.
  EXPECT_TRUE(eventually([&] { return test::noChildren(); }));
  {
    // Leaves after the first bytes, with a reset.
    std::filesystem::remove(counter);
    test::Client leaving(server.port());
    leaving.send(request);
    char buf[4096];
    ASSERT_GT(::recv(leaving.fd(), buf, sizeof buf, 0), 0);
    const linger reset{1, 0};
    ::setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  EXPECT_TRUE(eventually([&] { return counting.idleSlots() == 2 && test::noChildren(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(runs(), versions);
  for (const bool reset : {false, true}) {
    // Leaves before the first byte, closing its side (FIN) or resetting: its work stops at once.
    std::filesystem::remove(counter);
    {
      test::Client leaving(server.port());
      leaving.send(request);
      if (reset) {
        ASSERT_TRUE(eventually([&] { return runs() > 0; }));
        const linger rst{1, 0};
        ::setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &rst, sizeof rst);
      } else {
        ::shutdown(leaving.fd(), SHUT_WR);
      }
      if (!reset) {
        // Its connection ends with no reply.
        pollfd p{leaving.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        char buf[4096];
        EXPECT_LE(::recv(leaving.fd(), buf, sizeof buf, MSG_DONTWAIT), 0);
      }
    }
    EXPECT_TRUE(eventually([&] { return counting.idleSlots() == 2 && test::noChildren(); }));
    std::this_thread::sleep_for(300ms);
    // The window's worth at most, of 30.
    EXPECT_LE(runs(), 6) << reset;
  }
  // HEAD wants no texts: no diff runs for it.
  std::filesystem::remove(counter);
  EXPECT_EQ(test::request(server.port(), "HEAD", "/api/history?file=f.txt", "X-QZ-User-ID: u1\r\n")
                .status,
            200);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs(), 0);
  // The service still answers.
  const auto r =
      test::request(server.port(), "GET", "/api/history?file=f.txt", "X-QZ-User-ID: u2\r\n");
  EXPECT_EQ(r.body, "[]\n");
}

// A diff whose client stops reading is ended after the stall and run again once the client reads:
// the reply is the same bytes, or, when the live file changed meanwhile, ends broken (no last
// chunk, the connection closed) after a part of the old text, never a mix of the two.
TEST_F(HistoryStream, AStalledDiffRunsAgainOrTheReplyBreaks) {
  for (const bool changes : {false, true}) {
    SCOPED_TRACE(changes);
    // One copy, 16 MB (listed without a diff of its own), then the live file: its diff starts
    // with the live file's first line, then removes the copy's lines, far more than socket
    // buffers hold.
    std::string copy = "kept\n";
    for (int l = 0; copy.size() < 16000000; ++l) copy += "old line " + std::to_string(l) + " é快\n";
    test::writeFile(roots.snapshotRoot + "/u1.01/home/f.txt", copy, 1600000000);
    std::string live = "new first line\nkept\n";
    const std::string livePath = roots.mountRoot + "/home/u1/f.txt";
    test::writeFile(livePath, live, 1700000000);
    const std::string whole = buffered();
    const auto counter = tmp.path() / "runs";
    std::filesystem::remove(counter);
    test::writeScript(tmp.path() / "counting-diff",
                      "echo run >>'" + counter.string() + "'; exec diff \"$@\"");
    DiffRunner stalling({.slots = 2,
                         .program = (tmp.path() / "counting-diff").string(),
                         .heldPerCall = 128 * 1024,
                         .pieceBytes = 16384,
                         .stall = 200ms});
    auto runs = [&] {
      const std::string log = test::readFile(counter);
      return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    };
    const http::Router router = makeRouter(roots, stalling);
    test::TestServer server(router);
    test::Client client(server.port());
    client.send("GET /api/history?file=f.txt HTTP/1.1\r\nHost: h\r\nX-QZ-User-ID: u1\r\n\r\n");
    // Not read: the live file's diff is ended while it waits, and no diff is left.
    ASSERT_TRUE(eventually([&] { return runs() > 0; }));
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(eventually([&] { return test::noChildren() && stalling.idleSlots() == 2; }));
    const int before = runs();
    if (changes) {
      live[0] = 'N';
      test::writeFile(livePath, live, 1700000000);
    }
    const test::Reply r = client.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_GT(runs(), before);
    if (changes) {
      EXPECT_FALSE(r.complete);
      EXPECT_TRUE(client.waitClosed());
      EXPECT_LT(r.body.size(), whole.size());
      EXPECT_EQ(r.body, whole.substr(0, r.body.size()));
    } else {
      EXPECT_TRUE(r.complete);
      EXPECT_TRUE(r.body == whole) << r.body.size() << " " << whole.size();
    }
  }
}

}  // namespace
}  // namespace tidefold
