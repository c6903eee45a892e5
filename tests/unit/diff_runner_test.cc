// The diff runner: real diff output, what the child sees, the slot bound, the deadline, the
// delivery window, stopping, failures part way, and the header labels that stand in for paths.
#include "history/diff_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/sys.h"
#include "support/faulty_os.h"
#include "support/test_support.h"

namespace tidefold {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class Runner : public ::testing::Test {
 protected:
  std::string file(const std::string& name, std::string_view content) {
    std::string p = tmp.str() + "/" + name;
    test::writeFile(p, content);
    return p;
  }
  // A fake diff: a shell script that gets diff's arguments ($3 older, $4 newer).
  std::string fake(std::string_view body) {
    const std::string p = tmp.str() + "/fake-diff-" + std::to_string(++scripts_);
    test::writeScript(p, body);
    return p;
  }
  // Jobs comparing tmp (as $3) with each of names (as $4).
  std::vector<DiffJob> jobs(const std::vector<std::string>& names) {
    std::vector<DiffJob> out;
    for (const std::string& n : names) {
      DiffJob j;
      j.older = dir_;
      j.newer = names_.emplace_back(n);
      out.push_back(j);
    }
    return out;
  }
  // Every pid the fake wrote to tmp/pids is gone.
  void expectPidsGone() { test::expectPidsGone(tmp.path() / "pids"); }
  // The pids the fake wrote to tmp/pids so far.
  std::vector<pid_t> pids() {
    std::istringstream in(test::readFile(tmp.path() / "pids"));
    return {std::istream_iterator<pid_t>(in), {}};
  }
  // Asks cond every 10 ms for up to 10 s: for what a slow machine reaches late.
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return cond();
  }

  test::TempDir tmp;

 private:
  int scripts_ = 0;
  const std::string dir_ = tmp.str();
  std::deque<std::string> names_;  // what the jobs' views name
};

TEST_F(Runner, RealDiffOutputs) {
  DiffRunner runner;
  const auto a = file("a.txt", "one\ntwo\n");
  const auto b = file("b.txt", "one\nTWO\n");
  const auto same = file("same.txt", "one\ntwo\n");

  const std::string d = test::diffOf(runner, a, b);
  EXPECT_EQ(d.rfind("--- " + a + "\t", 0), 0U) << d;
  EXPECT_NE(d.find("\n+++ " + b + "\t"), std::string::npos) << d;
  EXPECT_NE(d.find("\n-two\n+TWO\n"), std::string::npos) << d;

  EXPECT_EQ(test::diffOf(runner, a, same), "");
  EXPECT_EQ(test::diffOf(runner, "/dev/null", file("empty.txt", "")), "");

  // --text: bytes that look binary are still compared line by line.
  const auto bin1 = file("b1.txt", "x\0y\n"s);
  const auto bin2 = file("b2.txt", "x\0z\n"s);
  EXPECT_NE(test::diffOf(runner, bin1, bin2).find("+x\0z\n"s), std::string::npos);

  // Trouble (exit status 2): the complaint on stderr is the text.
  const std::string missing = tmp.str() + "/missing.txt";
  const std::string err = test::diffOf(runner, a, missing);
  EXPECT_NE(err.find(missing), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

TEST_F(Runner, RunsThatCannotStartSaySo) {
  const auto a = file("a", "one\n");
  const auto b = file("b", "two\n");
  DiffRunner runner;
  ASSERT_NE(test::diffOf(runner, a, b), "");
  // A NUL byte would cut the path short; it never reaches the kernel.
  testing::internal::CaptureStderr();
  EXPECT_EQ(test::diffOf(runner, a + "\0.x"s, b), "[Diff unavailable: invalid argument]");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "spawn diff: invalid argument\n");

  // No diff on PATH: every run says so, and the call logs one line.
  const test::ScopedEnv path("PATH", tmp.str().c_str());
  const std::vector<DiffJob> js = jobs({"1", "2", "3"});
  testing::internal::CaptureStderr();
  const auto texts = test::diffTexts(runner, js);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "spawn diff: no such file or directory\n");
  EXPECT_EQ(texts, std::vector<std::string>(3, "[Diff unavailable: no such file or directory]"));
  EXPECT_EQ(runner.idleSlots(), std::max(1U, std::thread::hardware_concurrency()));
}

TEST_F(Runner, ChildSeesExactArgsEmptyStdinOneStreamAndNoLeakedFds) {
  // An fd opened without O_CLOEXEC must still not reach diff.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_GE(::dup2(leaked, 57), 0);
  test::writeScript(tmp.path() / "diff",
                    "printf 'out1\\n'\n"
                    "printf 'err2\\n' >&2\n"
                    "printf 'out3:'; printf '%s|' \"$@\"\n"
                    "printf 'stdin:'; cat; printf '\\n'\n"
                    "printf 'mark:%s\\n' \"$TF_MARK\" >&2\n"
                    "pwd\n"
                    "if [ -e /dev/fd/57 ]; then echo leaked; fi\n"
                    "exit 3\n");
  std::string got;
  {
    const test::ScopedEnv mark("TF_MARK", "m1");
    const test::ScopedEnv path("PATH", tmp.str().c_str());
    DiffRunner fresh;
    got = test::diffOf(fresh, "old file", "new");
  }
  ::close(57);
  ::close(leaked);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(got, "out1\nerr2\nout3:-u|--text|old file|new|stdin:\nmark:m1\n"s + cwd + "\n");
}

TEST_F(Runner, NewerFromDescriptorWithLabels) {
  const std::string live = file("live", "live text\n");
  const UniqueFd fd(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  DiffRunner runner(
      {.program = fake("printf '%s|' \"$@\"; cat /dev/fd/3\n"
                       "for n in 4 5 6; do [ -e /dev/fd/$n ] && echo leaked $n; done\n"
                       "exit 0\n")});
  DiffJob job;
  job.older = "old path";
  job.newer = live;
  job.newerFd = fd.get();
  job.olderLabel = "old\tlabel";
  job.newerLabel = "new\tlabel";
  EXPECT_EQ(test::diffTexts(runner, std::span<const DiffJob>(&job, 1)).front(),
            "-u|--text|--label|old\tlabel|--label|new\tlabel|old path|/dev/fd/3|live text\n");
}

TEST_F(Runner, ManyRunsKeepTheirOrderAndLeaveNoChildren) {
  // Later runs finish first, so completion order differs from the order asked for.
  DiffRunner runner({.program = fake("sleep \"0.0$4\"; printf '%s>%s' \"$3\" \"$4\"\n")});
  std::vector<std::string> names;
  for (int i = 9; i >= 0; --i) names.push_back(std::to_string(i));
  const auto texts = test::diffTexts(runner, jobs(names));
  ASSERT_EQ(texts.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(texts[i], tmp.str() + ">" + names[i]);
  EXPECT_TRUE(test::noChildren());
  EXPECT_TRUE(test::diffTexts(runner, {}).empty());
}

TEST_F(Runner, SlotsBoundEveryCallTogether) {
  // Each run counts the runs alive beside it (itself included) while it sleeps.
  DiffRunner runner({.slots = 2,
                     .program = fake("touch \"$3/run.$$\"\n"
                                     "ls \"$3\" | grep -c '^run\\.' >>\"$3/counts\"\n"
                                     "sleep 0.2\n"
                                     "rm \"$3/run.$$\"\n")});
  const auto js = jobs({"a", "b", "c", "d", "e"});
  std::thread other([&] { test::diffTexts(runner, js); });
  test::diffTexts(runner, js);
  other.join();
  const std::string counts = test::readFile(tmp.path() / "counts");
  EXPECT_EQ(std::count(counts.begin(), counts.end(), '\n'), 10);
  EXPECT_EQ(counts.find('3'), std::string::npos) << counts;
  EXPECT_NE(counts.find('2'), std::string::npos) << counts;  // they do run side by side
  EXPECT_EQ(runner.idleSlots(), 2U);
}

// A run is waited for until it ends, also after it has closed its output, and no longer than the
// deadline.
TEST_F(Runner, DeadlineKillsAndKeepsText) {
  const std::string program = fake(
      "if [ \"$4\" = slow ]; then\n"
      "  echo $$ >>\"$3/pids\"; printf 'partial'; exec sleep 30\n"
      "fi\n"
      "if [ \"$4\" = closed ]; then\n"
      "  echo $$ >>\"$3/pids\"; printf 'gone'; exec >&- 2>&-; exec sleep 30\n"
      "fi\n"
      "if [ \"$4\" = late ]; then\n"
      "  printf 'late\\n'; exec >&- 2>&-; sleep 0.2; exit 0\n"
      "fi\n"
      "printf 'quick\\n'\n");
  DiffRunner runner({.deadline = seconds(1), .program = program});
  const auto start = Clock::now();
  const auto texts = test::diffTexts(runner, jobs({"slow", "closed", "fast"}));
  EXPECT_LT(Clock::now() - start, seconds(20));
  EXPECT_EQ(texts, (std::vector<std::string>{"partial\n[Diff stopped after 1 s]\n",
                                             "gone\n[Diff stopped after 1 s]\n", "quick\n"}));
  // Ending a while after its output did, it is not stopped (a deadline long enough for a
  // loaded machine).
  DiffRunner patient({.deadline = seconds(20), .program = program});
  EXPECT_EQ(test::diffTexts(patient, jobs({"late"})), std::vector<std::string>{"late\n"});
  expectPidsGone();
  EXPECT_TRUE(test::noChildren());
}

TEST_F(Runner, DeliversInOrderWithinTheWindow) {
  // Run 0 is slow; the others finish at once but wait for it, at most `window` of them started.
  // Run 0 waits (at most 5 s) until the window's runs have all started, then a while more, in
  // which a run beyond the window would start too.
  DiffRunner runner(
      {.slots = 4,
       .program = fake("echo \"$4\" >>\"$3/started\"\n"
                       "if [ \"$4\" = 0 ]; then\n"
                       "  i=0\n"
                       "  while [ \"$(wc -l <\"$3/started\")\" -lt 3 ] && [ $i -lt 500 ]; do\n"
                       "    sleep 0.01; i=$((i + 1))\n"
                       "  done\n"
                       "  sleep 0.5\n"
                       "fi\n"
                       "printf 'text %s' \"$4\"\n"),
       .window = 3});
  std::vector<std::size_t> order;
  std::string startedAtFirst;
  const bool done = test::collectTexts(runner, jobs({"0", "1", "2", "3", "4", "5", "6", "7"}), {},
                                       [&](std::size_t i, std::string&& text) {
                                         if (i == 0)
                                           startedAtFirst = test::readFile(tmp.path() / "started");
                                         EXPECT_EQ(text, "text " + std::to_string(i));
                                         order.push_back(i);
                                       });
  EXPECT_TRUE(done);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(std::count(startedAtFirst.begin(), startedAtFirst.end(), '\n'), 3) << startedAtFirst;
}

// Takes pieces only once let go; counts what each text brought.
class HeldBack final : public DiffReceiver {
 public:
  explicit HeldBack(bool reads) : open(reads) {}
  void piece(std::size_t i, std::string_view bytes) override {
    sizes.resize(std::max(sizes.size(), i + 1));
    sizes[i] += bytes.size();
    text.append(bytes);
    largestPiece = std::max(largestPiece, bytes.size());
  }
  void end(std::size_t i) override { ended.push_back(i); }
  bool ready() override { return open.load(); }

  std::atomic<bool> open;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> ended;
  std::size_t largestPiece = 0;
  std::string text;  // every piece, in order
};

// Calls whose receivers take nothing hold at most their share each and all together at most the
// ceiling (each may read one piece past it), while a call whose receiver reads still gets every
// text; once they read, every text arrives whole, in pieces, in order.
TEST_F(Runner, OutputNotTakenStaysWithinTheShareAndTheCeiling) {
  constexpr std::size_t kText = 1000000;
  constexpr std::size_t kPiece = 16384;
  constexpr std::size_t kShare = 128 * 1024;
  constexpr std::size_t kCeiling = 512 * 1024;
  const struct {
    std::size_t calls;
    std::size_t bound;
  } cases[] = {
      {1, kShare + kPiece},
      {8, kCeiling + 8 * kPiece},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    DiffRunner runner({.slots = 2,
                       .program = fake("head -c 1000000 /dev/zero | tr '\\0' x\n"),
                       .heldBytes = kCeiling,
                       .heldPerCall = kShare,
                       .pieceBytes = kPiece});
    const auto js = jobs({"a", "b", "c", "d"});
    std::deque<HeldBack> receivers;
    std::vector<std::thread> calls;
    for (std::size_t i = 0; i < c.calls; ++i) {
      HeldBack& r = receivers.emplace_back(false);
      calls.emplace_back(
          [&runner, &js, &r] { EXPECT_EQ(runner.runDiff(js, {}, r), DiffEnd::complete); });
    }
    std::size_t most = 0;
    for (int i = 0; i < 100; ++i) {
      most = std::max(most, runner.heldBytes());
      std::this_thread::sleep_for(milliseconds(10));
    }
    // One that reads goes ahead beside them.
    HeldBack& reader = receivers.emplace_back(true);
    const auto start = Clock::now();
    EXPECT_EQ(runner.runDiff(js, {}, reader), DiffEnd::complete);
    EXPECT_LT(Clock::now() - start, seconds(20));
    for (int i = 0; i < 50; ++i) {
      most = std::max(most, runner.heldBytes());
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_GE(most, kShare);
    EXPECT_LE(most, c.bound);
    for (std::size_t i = 0; i < c.calls; ++i) {
      EXPECT_TRUE(receivers[i].ended.empty());
      receivers[i].open = true;
    }
    for (std::thread& t : calls) t.join();
    for (const HeldBack& r : receivers) {
      EXPECT_EQ(r.sizes, std::vector<std::size_t>(4, kText));
      EXPECT_EQ(r.ended, (std::vector<std::size_t>{0, 1, 2, 3}));
      EXPECT_LE(r.largestPiece, kPiece);
    }
    EXPECT_EQ(runner.heldBytes(), 0U);
    EXPECT_EQ(runner.idleSlots(), 2U);
    EXPECT_TRUE(test::noChildren());
  }
}

// A run whose output is not taken for the stall is killed, so no diff waits on its pipe holding
// its files; once the client reads it runs again and goes on after what was read before. If the
// file changed meanwhile the call ends broken, and nothing of the new text is handed over.
TEST_F(Runner, ARunNotTakenIsEndedAndRunAgain) {
  std::string content;
  for (int i = 0; content.size() < 1000000; ++i) content += "line " + std::to_string(i) + "\n";
  // Top bits of two bytes a word apart: a check that carried bits only upward would let these
  // two changes cancel.
  std::string flipped = content;
  for (const std::size_t at : {7, 15}) flipped[at] = static_cast<char>(flipped[at] ^ 0x80);
  const struct {
    const char* name;
    std::optional<std::string> after;
  } cases[] = {{"unchanged", std::nullopt},
               {"a line added", "changed\n" + content},
               {"two top bits flipped", flipped}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool changes = c.after.has_value();
    test::writeFile(tmp.path() / "a", content);
    std::filesystem::remove(tmp.path() / "pids");
    DiffRunner runner({.slots = 2,
                       .program = fake("echo $$ >>\"$3/pids\"; exec cat \"$3/$4\"\n"),
                       .heldPerCall = 128 * 1024,
                       .pieceBytes = 16384,
                       .stall = milliseconds(200)});
    const auto js = jobs({"a"});
    HeldBack r(false);
    DiffEnd end{};
    std::thread call([&] { end = runner.runDiff(js, {}, r); });
    // Ended, reaped and its slot free while its client takes nothing.
    EXPECT_TRUE(eventually([&] {
      const std::vector<pid_t> ran = pids();
      return ran.size() == 1 && ::kill(ran.front(), 0) != 0 && runner.idleSlots() == 2;
    }));
    test::expectPidsGone(tmp.path() / "pids");
    EXPECT_EQ(runner.idleSlots(), 2U);
    EXPECT_GE(runner.heldBytes(), 128U * 1024);
    if (changes) test::writeFile(tmp.path() / "a", *c.after);
    r.open = true;
    call.join();
    const std::string pids = test::readFile(tmp.path() / "pids");
    EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 2) << pids;
    if (changes) {
      EXPECT_EQ(end, DiffEnd::broken);
      EXPECT_TRUE(r.ended.empty());
      EXPECT_LT(r.text.size(), content.size());
      EXPECT_EQ(r.text, content.substr(0, r.text.size()));
    } else {
      EXPECT_EQ(end, DiffEnd::complete);
      EXPECT_EQ(r.ended, std::vector<std::size_t>{0});
      EXPECT_TRUE(r.text == content) << r.text.size();
    }
    EXPECT_EQ(runner.heldBytes(), 0U);
    EXPECT_TRUE(test::noChildren());
  }
}

// Beyond the runner's bound on paused runs, the newest to pause ends at once, long before the
// stall; every text still arrives whole once its client reads.
TEST_F(Runner, PausedRunsHaveABoundAcrossCalls) {
  const std::string content(1000000, 'x');
  test::writeFile(tmp.path() / "a", content);
  DiffRunner runner({.slots = 2,
                     .program = fake("echo $$ >>\"$3/pids\"; exec cat \"$3/$4\"\n"),
                     .heldPerCall = 128 * 1024,
                     .pieceBytes = 16384,
                     .stall = seconds(60),
                     .pausedMax = 1});
  const auto js = jobs({"a"});
  std::deque<HeldBack> receivers;
  std::vector<std::thread> calls;
  for (int i = 0; i < 3; ++i) {
    HeldBack& r = receivers.emplace_back(false);
    calls.emplace_back(
        [&runner, &js, &r] { EXPECT_EQ(runner.runDiff(js, {}, r), DiffEnd::complete); });
  }
  // Two runs ended long before the stall, once the third has started.
  std::size_t started = 0;
  int alive = 0;
  eventually([&] {
    const std::vector<pid_t> ran = pids();
    started = ran.size();
    alive = static_cast<int>(
        std::count_if(ran.begin(), ran.end(), [](pid_t pid) { return ::kill(pid, 0) == 0; }));
    return started == 3 && alive == 1;
  });
  EXPECT_EQ(started, 3U);
  EXPECT_EQ(alive, 1);
  for (HeldBack& r : receivers) r.open = true;
  for (std::thread& t : calls) t.join();
  for (const HeldBack& r : receivers) EXPECT_TRUE(r.text == content) << r.text.size();
  EXPECT_EQ(runner.heldBytes(), 0U);
  EXPECT_TRUE(test::noChildren());
}

TEST_F(Runner, StopKillsRunsAndReturnsAtOnce) {
  DiffRunner runner({.slots = 2, .program = fake("echo $$ >>\"$3/pids\"; exec sleep 30\n")});
  const std::size_t fds = test::openFdCount();
  std::stop_source stop;
  std::thread stopper([&] {
    // Once both slots' runs have started: one stopped before it wrote its pid would not be seen.
    eventually([&] { return pids().size() >= 2; });
    stop.request_stop();
  });
  const auto start = Clock::now();
  std::vector<std::size_t> delivered;
  const bool done =
      test::collectTexts(runner, jobs({"a", "b", "c", "d"}), stop.get_token(),
                         [&](std::size_t i, std::string&&) { delivered.push_back(i); });
  stopper.join();
  EXPECT_FALSE(done);
  EXPECT_LT(Clock::now() - start, seconds(10));
  EXPECT_TRUE(delivered.empty());
  // Two ran (the slots), none started after the stop.
  const std::string pids = test::readFile(tmp.path() / "pids");
  EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 2) << pids;
  expectPidsGone();
  EXPECT_TRUE(test::noChildren());
  EXPECT_EQ(test::openFdCount(), fds);
  EXPECT_EQ(runner.idleSlots(), 2U);
}

TEST_F(Runner, StopWhileWaitingForASlot) {
  DiffRunner runner({.slots = 1, .program = fake("echo \"$$ $4\" >>\"$3/log\"; exec sleep 30\n")});
  std::stop_source holderStop;
  const auto holderJobs = jobs({"holder"});
  std::thread holder(
      [&] { test::collectTexts(runner, holderJobs, holderStop.get_token(), [](auto, auto&&) {}); });
  const bool holding = eventually([&] { return std::filesystem::exists(tmp.path() / "log"); });
  if (!holding) {
    holderStop.request_stop();
    holder.join();
  }
  ASSERT_TRUE(holding);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(300));
    stop.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(test::collectTexts(runner, jobs({"waiter"}), stop.get_token(), [](auto, auto&&) {}));
  EXPECT_LT(Clock::now() - start, seconds(10));
  stopper.join();
  holderStop.request_stop();
  holder.join();
  EXPECT_EQ(test::readFile(tmp.path() / "log").find("waiter"), std::string::npos);
  EXPECT_TRUE(test::noChildren());
  EXPECT_EQ(runner.idleSlots(), 1U);
}

TEST_F(Runner, ThrowingDeliverLeavesNothingBehind) {
  // The quick run ends only once a slow one is running, so there is a child to clean up.
  DiffRunner runner({.slots = 2,
                     .program = fake("if [ \"$4\" = quick ]; then\n"
                                     "  while [ ! -s \"$3/pids\" ]; do sleep 0.01; done\n"
                                     "  exec printf done\n"
                                     "fi\n"
                                     "echo $$ >>\"$3/pids\"; exec sleep 30\n")});
  const std::size_t fds = test::openFdCount();
  const auto start = Clock::now();
  EXPECT_THROW(
      test::collectTexts(runner, jobs({"quick", "slow", "slow"}), {},
                         [](std::size_t, std::string&&) { throw std::runtime_error("gone"); }),
      std::runtime_error);
  EXPECT_LT(Clock::now() - start, seconds(10));
  expectPidsGone();
  EXPECT_TRUE(test::noChildren());
  EXPECT_EQ(test::openFdCount(), fds);
  EXPECT_EQ(runner.idleSlots(), 2U);
}

// A label must be exactly the header diff prints for the path itself: the same comparison by
// path and through a descriptor with labels gives the same bytes.
TEST(DiffLabel, SameTextAsDiffGivesForThePath) {
  // Times outside ext4's range need a file system that keeps them.
  const bool shm = std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0;
  const test::ScopedEnv tmpdir("TMPDIR", shm ? "/dev/shm" : nullptr);
  const test::TempDir dir;
  const std::vector<std::string> names = {
      "plain.txt",    "sp ace",  "tab\there",  "new\nline", "q\"uote\\back",
      "\xC3\xBC.txt", "del\x7f", "bell\a\x1b", "hi\xff",    "apo's $x"};
  const struct {
    std::int64_t sec;
    long nsec;
  } times[] = {{1712345678, 123456789}, {-1, 500000000}, {10413792000, 1}, {-11676096000, 0}};
  const std::string older = dir.str() + "/older";
  test::writeFile(older, "a\n", 1700000000, 42);
  DiffRunner runner;
  int checked = 0;
  for (const char* tz : {"UTC0", "XST-5:30", "America/St_Johns", "Asia/Kolkata"}) {
    const test::ScopedEnv zone("TZ", tz);
    for (const std::string& name : names) {
      for (const auto& t : times) {
        const std::string newer = dir.str() + "/" + name;
        test::writeFile(newer, "b\n");
        const timespec ts[2] = {{t.sec, t.nsec}, {t.sec, t.nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, newer.c_str(), ts, 0), 0);
        struct stat st {};
        ASSERT_EQ(::stat(newer.c_str(), &st), 0);
        if (st.st_mtim.tv_sec != t.sec) continue;  // the file system cannot hold this time
        const UniqueFd fd(::open(newer.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const std::string olderLabel = diffLabel(older, FileTime{1700000000, 42});
        const std::string newerLabel =
            diffLabel(newer, FileTime{t.sec, static_cast<std::int32_t>(t.nsec)});
        DiffJob byFd;
        byFd.older = older;
        byFd.newer = newer;
        byFd.newerFd = fd.get();
        byFd.olderLabel = olderLabel;
        byFd.newerLabel = newerLabel;
        const std::string want = test::diffOf(runner, older, newer);
        ASSERT_EQ(want.rfind("--- ", 0), 0U) << want;
        EXPECT_EQ(test::diffTexts(runner, std::span<const DiffJob>(&byFd, 1)).front(), want)
            << tz << " " << t.sec;
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 4 * 10 * (shm ? 4 : 3));
}

TEST(DiffRunnerFaults, AFailedStartIsThatVersionsTextAlone) {
  const test::TempDir tmp;
  const std::string a = tmp.str() + "/a";
  const std::string b = tmp.str() + "/b";
  test::writeFile(a, "a\n");
  test::writeFile(b, "b\n");
  DiffJob job;
  job.older = a;
  job.newer = b;
  const std::vector<DiffJob> js(3, job);
  for (const int err : {EMFILE, EAGAIN, ENOMEM}) {
    test::FaultyOs os(test::FaultyOs::Call::spawn, err, 1);
    DiffRunner runner({.slots = 1, .os = &os});
    const auto texts = test::diffTexts(runner, js);
    ASSERT_EQ(texts.size(), 3U);
    EXPECT_NE(texts[0].find("+b"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], "[Diff unavailable: " + errnoText(err) + "]");
    EXPECT_EQ(texts[2], texts[1]);
    EXPECT_EQ(runner.idleSlots(), 1U);
  }
}

}  // namespace
}  // namespace tidefold
