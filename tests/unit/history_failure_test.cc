// A failure in the middle of a request's diffs (memory running out while a text grows, the
// caller's callback throwing, diff killed from outside) leaves nothing behind: no child running
// or unreaped, no descriptor, every diff slot given back, and the runner still serves.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/routes.h"
#include "history/versions.h"
#include "support/test_support.h"

namespace {

// Allocations of this many bytes or more fail while set.
std::atomic<std::size_t> gFailFrom{std::numeric_limits<std::size_t>::max()};

}  // namespace

void* operator new(std::size_t n) {
  if (n >= gFailFrom.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The replacements pair malloc with free; optimised builds see only "free after new" and warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tidefold {
namespace {

class HistoryFailure : public ::testing::Test {
 protected:
  HistoryFailure() {
    for (const char* n : {"1", "2", "3", "4"}) {
      test::writeFile(tmp.str() + "/snap/u1." + n + "/home/f.txt", std::string("v") + n + "\n",
                      100 * std::atoi(n));
    }
    // The newest version's run writes a lot at once, once the next one is going; the others
    // wait.
    const std::string pids = tmp.str() + "/pids";
    test::writeScript(program,
                      "case \"$4\" in\n"
                      "  */u1.4/*)\n"
                      "    for i in $(seq 500); do [ -s " +
                          pids +
                          " ] && break; sleep 0.01; done\n"
                          "    head -c 4194304 /dev/zero | tr '\\0' a ;;\n"
                          "  *) echo $$ >>" +
                          pids +
                          "; exec sleep 30 ;;\n"
                          "esac\n");
  }

  std::vector<snapFile> scan() {
    auto s = scanSnapshots(Roots{tmp.str() + "/mnt", tmp.str() + "/snap"}, "u1", "f.txt");
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.value().size(), 4U);
    return s.ok() ? s.value() : std::vector<snapFile>{};
  }

  void expectNothingLeft(std::size_t fdsBefore) {
    // Runs were going when the failure came.
    test::expectPidsGone(tmp.path() / "pids");
    EXPECT_TRUE(test::noChildren());
    EXPECT_EQ(test::openFdCount(), fdsBefore);
    EXPECT_EQ(runner.idleSlots(), 2U);
  }

  test::TempDir tmp;
  const std::string program = tmp.str() + "/fake-diff";
  const std::string home = tmp.str() + "/mnt/home/u1";
  DiffRunner runner{{.slots = 2, .program = program}};
};

TEST_F(HistoryFailure, OutOfMemoryWhileATextGrows) {
  auto snaps = scan();
  const std::size_t fds = test::openFdCount();
  gFailFrom = 1 << 20;
  // The failure passes through the history's diff runs to the endpoint, which answers it.
  EXPECT_THROW(test::wholeHistory(home + "/f.txt", snaps, "f.txt", home, runner), std::bad_alloc);
  gFailFrom = std::numeric_limits<std::size_t>::max();
  expectNothingLeft(fds);

  // The runner serves on: a quick program, every slot free.
  test::writeScript(program, "printf 'ok %s' \"$4\"\n");
  snaps = scan();
  auto again = test::wholeHistory(home + "/f.txt", snaps, "f.txt", home, runner);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again.value().size(), 4U);
  EXPECT_EQ(again.value()[0].Diff, "ok " + tmp.str() + "/snap/u1.4/home/f.txt");
}

TEST_F(HistoryFailure, CallbackThrows) {
  auto snaps = scan();
  const std::size_t fds = test::openFdCount();
  {
    auto planned = planHistory(home + "/f.txt", snaps, "f.txt", home);
    ASSERT_TRUE(planned.ok());
    HistoryPlan& plan = planned.value();
    EXPECT_THROW(
        test::collectVersions(plan, runner, {},
                              [](VersionInfo&&) { throw std::runtime_error("client gone"); }),
        std::runtime_error);
  }
  expectNothingLeft(fds);
}

TEST_F(HistoryFailure, DiffKilledFromOutsideMidRun) {
  // u1.3's run writes part of a diff, u1.2's nothing; both then wait to be killed.
  const std::string pids = tmp.str() + "/pids";
  test::writeScript(program,
                    "case \"$4\" in\n"
                    "  */u1.3/*) printf -- '--- partial\\n+line' ;;\n"
                    "  */u1.2/*) ;;\n"
                    "  *) printf 'ok'; exit 1 ;;\n"
                    "esac\n"
                    "echo $$ >>" +
                        pids + "\nexec sleep 30\n");
  const Roots roots{tmp.str() + "/mnt", tmp.str() + "/snap"};
  const http::Router router = makeRouter(roots, runner);
  test::TestServer server(router);
  const std::string request =
      "GET /api/history?file=f.txt HTTP/1.1\r\nHost: h\r\nX-QZ-User-ID: u1\r\n\r\n";
  test::Client client(server.port());
  client.send(request);
  std::vector<pid_t> running;
  for (int i = 0; i < 1000 && running.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream in(test::readFile(pids));
    running.assign(std::istream_iterator<pid_t>(in), {});
  }
  ASSERT_EQ(running.size(), 2U);
  for (const pid_t pid : running) ASSERT_EQ(::kill(pid, SIGKILL), 0);

  const auto r = client.read();
  EXPECT_EQ(r.status, 200);
  // What each wrote stays, marked as cut short; an empty text does not pass for "no change".
  const std::string cut = R"("diff":"--- partial\n+line\n[Diff stopped by signal 9]\n")";
  const std::string none = R"("diff":"[Diff stopped by signal 9]\n")";
  EXPECT_NE(r.body.find(R"("snapshot":"u1.3",)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(cut), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(none), std::string::npos) << r.body;
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '{'), 4) << r.body;
  EXPECT_TRUE(r.body.ends_with("]\n"));
  EXPECT_TRUE(test::noChildren());
  EXPECT_EQ(runner.idleSlots(), 2U);

  // Later requests are served as usual, on the same connection too.
  test::writeScript(program, "printf 'ok'\n");
  client.send(request);
  const auto again = client.read();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(std::count(again.body.begin(), again.body.end(), '{'), 4) << again.body;
  EXPECT_EQ(again.body.find("signal"), std::string::npos) << again.body;
}

}  // namespace
}  // namespace tidefold
