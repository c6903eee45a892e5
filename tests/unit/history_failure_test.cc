// A failure in the middle of a request's diffs (memory running out while a text grows, or the
// caller's callback throwing) leaves nothing behind: no child running or unreaped, no descriptor,
// every diff slot given back, and the runner still serves.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
  auto r = processDiffs(home + "/f.txt", snaps, "f.txt", home, runner);
  gFailFrom = std::numeric_limits<std::size_t>::max();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "std::bad_alloc");
  expectNothingLeft(fds);

  // The runner serves on: a quick program, every slot free.
  test::writeScript(program, "printf 'ok %s' \"$4\"\n");
  snaps = scan();
  auto again = processDiffs(home + "/f.txt", snaps, "f.txt", home, runner);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again.value().size(), 4U);
  EXPECT_EQ(again.value()[0].Diff, "ok " + tmp.str() + "/snap/u1.4/home/f.txt");
}

TEST_F(HistoryFailure, CallbackThrows) {
  auto snaps = scan();
  const std::size_t fds = test::openFdCount();
  {
    HistoryPlan plan = planHistory(home + "/f.txt", snaps, "f.txt", home);
    EXPECT_THROW(runHistory(plan, runner, {},
                            [](VersionInfo&&) { throw std::runtime_error("client gone"); }),
                 std::runtime_error);
  }
  expectNothingLeft(fds);
}

}  // namespace
}  // namespace tidefold
