#include "history/diff_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "base/constants.h"
#include "base/sys.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawnp wants it

namespace tidefold {
namespace {

using Clock = std::chrono::steady_clock;

// Slots for diff processes, shared by all requests. diff is CPU-bound, so more processes than
// cores only adds switching. A caller that already runs processes never takes a slot while
// another caller waits for its first, so one long history cannot starve a short one.
class SlotPool {
 public:
  explicit SlotPool(unsigned n) : free_(n) {}

  void acquire() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [this] { return free_ > 0; });
    --waiting_;
    --free_;
  }

  bool tryAcquire() {
    const std::lock_guard lock(mu_);
    if (free_ == 0 || waiting_ > 0) return false;
    --free_;
    return true;
  }

  void release() {
    {
      const std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned free_;
  unsigned waiting_ = 0;
};

SlotPool& diffSlots() {
  static SlotPool pool(std::max(1U, std::thread::hardware_concurrency()));
  return pool;
}

struct Child {
  std::size_t index = 0;
  pid_t pid = -1;
  int out = -1;    // read end of the output pipe; -1 once it reached EOF
  int pidfd = -1;  // readable once the process has ended; -1 when unavailable
  Clock::time_point deadline;
};

// Starts `diff -u --text older newer` with stdout and stderr on one pipe, so that both streams
// land in one text in write order. nullopt when it cannot start.
std::optional<Child> spawnDiff(std::size_t index, const DiffPair& pair) {
  if (hasNul(pair.first) || hasNul(pair.second)) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // Descriptors that other code opened without O_CLOEXEC must not leak into diff.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // diff gets a clean signal state: an ignored SIGPIPE or a mask of this thread would be
  // inherited across exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string older(pair.first);
  std::string newer(pair.second);
  std::string name = "diff";
  std::string unified = "-u";
  std::string text = "--text";
  char* argv[] = {name.data(), unified.data(), text.data(), older.data(), newer.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "diff", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }

  Child c;
  c.index = index;
  c.pid = pid;
  c.out = fds[0];
  c.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
  c.deadline = Clock::now() + std::chrono::seconds(diffKillSeconds);
  return c;
}

// Waits for the child; true once it is reaped (or was reaped elsewhere).
bool reap(pid_t pid, int flags) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, flags);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing left to reap
  }
}

// Appends what the pipe holds now; true at EOF (or on a read error, which ends the text too).
bool drain(Child& c, std::string& text, char* buf, std::size_t bufSize) {
  for (;;) {
    const ssize_t n = ::read(c.out, buf, bufSize);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    ::close(c.out);
    c.out = -1;
    return true;
  }
}

class Runner {
 public:
  explicit Runner(const std::vector<DiffPair>& pairs) : pairs_(pairs), texts_(pairs.size()) {}

  std::vector<std::string> run() {
    while (next_ < pairs_.size() || !running_.empty()) {
      startMore();
      if (!running_.empty()) step();
    }
    return std::move(texts_);
  }

 private:
  // Starts as many runs as the shared slots allow. Blocks for a slot only while none of ours
  // runs, so no caller holds slots while it waits for more.
  void startMore() {
    while (next_ < pairs_.size()) {
      if (running_.empty()) {
        diffSlots().acquire();
      } else if (!diffSlots().tryAcquire()) {
        return;
      }
      auto child = spawnDiff(next_, pairs_[next_]);
      ++next_;
      if (child) {
        running_.push_back(*child);
      } else {
        diffSlots().release();
      }
    }
  }

  // One poll over our children, then whatever became ready or overdue.
  void step() {
    std::vector<pollfd> pfds(running_.size());
    auto now = Clock::now();
    auto wake = running_.front().deadline;
    for (std::size_t i = 0; i < running_.size(); ++i) {
      pfds[i].fd = running_[i].out >= 0 ? running_[i].out : running_[i].pidfd;
      pfds[i].events = POLLIN;
      wake = std::min(wake, running_[i].deadline);
    }
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    const int rc =
        ::poll(pfds.data(), pfds.size(), static_cast<int>(std::max<long long>(0, waitMs)));
    if (rc < 0 && errno != EINTR) {
      // Cannot wait on them: end them rather than spin.
      for (auto& c : running_) c.deadline = now;
    }

    std::vector<bool> done(running_.size(), false);
    for (std::size_t i = 0; i < running_.size(); ++i) {
      Child& c = running_[i];
      if (rc > 0 && pfds[i].revents != 0) {
        if (c.out >= 0) {
          // EOF means diff has closed its output; it is ending. Without a pidfd, wait for it here.
          if (drain(c, texts_[c.index], buf_, sizeof buf_)) {
            done[i] = reap(c.pid, c.pidfd >= 0 ? WNOHANG : 0);
          }
        } else {
          done[i] = reap(c.pid, 0);
        }
      }
      now = Clock::now();
      if (!done[i] && now >= c.deadline) {
        // A run this long is pathological (inputs are bounded in size); the request must end, and
        // what diff wrote until now is still the best text there is.
        ::kill(c.pid, SIGKILL);
        reap(c.pid, 0);
        if (c.out >= 0) drain(c, texts_[c.index], buf_, sizeof buf_);
        done[i] = true;
      }
    }
    for (std::size_t i = running_.size(); i-- > 0;) {
      if (!done[i]) continue;
      finish(running_[i]);
      running_[i] = running_.back();
      running_.pop_back();
    }
  }

  static void finish(Child& c) {
    if (c.out >= 0) ::close(c.out);
    if (c.pidfd >= 0) ::close(c.pidfd);
    diffSlots().release();
  }

  const std::vector<DiffPair>& pairs_;
  std::vector<std::string> texts_;
  std::vector<Child> running_;
  std::size_t next_ = 0;
  char buf_[65536];
};

}  // namespace

std::vector<std::string> runDiffs(const std::vector<DiffPair>& pairs) {
  return Runner(pairs).run();
}

}  // namespace tidefold
