#include "history/diff_runner.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "base/sys.h"

namespace tidefold {
namespace {

using Clock = std::chrono::steady_clock;

// Without a way to be woken on stop, polls wait at most this long before looking again.
constexpr int kStopCheckMs = 100;
// How often a receiver that is not ready is asked again.
constexpr int kReadyCheckMs = 50;

// Ends a text cut short with a line feed, so that a note added after it stands on its own line.
void endLine(std::string& text) {
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
}

struct Running {
  std::size_t index;
  ChildProcess child;
  DiffSlots::Lease slot;
  Clock::time_point deadline;
};

// One call of DiffRunner::runDiff: the runs of one job list. Whatever way it ends, its children go
// with it (ChildProcess kills and reaps) and so do its slot leases.
class DiffCall {
 public:
  DiffCall(const DiffRunnerOptions& options, DiffSlots& slots, std::span<const DiffJob> jobs,
           std::stop_token stop, const DiffRunner::Deliver& deliver, const DiffRunner::Ready& ready)
      : options_(options),
        slots_(slots),
        jobs_(jobs),
        stop_(std::move(stop)),
        deliver_(deliver),
        ready_(ready),
        texts_(jobs.size()),
        finished_(jobs.size(), false),
        buf_(16384) {}

  bool go() {
    // A stop request wakes the poll through an eventfd.
    struct Wake {
      int fd;
      void operator()() const noexcept { (void)::eventfd_write(fd, 1); }
    };
    std::optional<std::stop_callback<Wake>> onStop;
    if (stop_.stop_possible()) {
      wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (wake_) onStop.emplace(stop_, Wake{wake_.get()});
    }
    for (;;) {
      deliverReady();
      if (delivered_ == jobs_.size()) return true;
      if (stop_.stop_requested()) return false;
      startMore();
      if (!running_.empty()) {
        step();
      } else if (waiting()) {
        pause(kReadyCheckMs);
      }
    }
  }

 private:
  // The next text is done but its receiver is not ready for it.
  bool waiting() const {
    return delivered_ < jobs_.size() && finished_[delivered_] && ready_ && !ready_();
  }

  // Sleeps up to ms, or until stop.
  void pause(int ms) {
    pollfd p{wake_.get(), POLLIN, 0};
    (void)::poll(&p, 1, wake_ ? ms : std::min(ms, kStopCheckMs));
  }

  void deliverReady() {
    while (delivered_ < jobs_.size() && finished_[delivered_] && (!ready_ || ready_())) {
      const std::size_t i = delivered_++;
      // Time spent in the receiver (a slow client's full window) is not the runs' time: their
      // pipes were not read meanwhile.
      const auto start = Clock::now();
      deliver_(i, std::move(texts_[i]));
      const auto spent = Clock::now() - start;
      for (Running& r : running_) r.deadline += spent;
    }
  }

  // Starts runs within the window as far as slots allow. Blocks for a slot only while none of
  // ours runs, so no caller holds slots while it waits for more.
  void startMore() {
    while (next_ < jobs_.size() && next_ < delivered_ + options_.window) {
      std::optional<DiffSlots::Lease> slot =
          running_.empty() ? slots_.acquire(stop_) : slots_.tryAcquire();
      if (!slot) return;
      start(next_++, std::move(*slot));
    }
  }

  void start(std::size_t i, DiffSlots::Lease slot) {
    const DiffJob& job = jobs_[i];
    std::vector<std::string> argv = {options_.program, "-u", "--text"};
    if (job.newerFd >= 0) {
      argv.insert(argv.end(), {"--label", std::string(job.olderLabel), "--label",
                               std::string(job.newerLabel), std::string(job.older), "/dev/fd/3"});
    } else {
      argv.insert(argv.end(), {std::string(job.older), std::string(job.newer)});
    }
    auto child = options_.os->spawnCaptured(argv, job.newerFd);
    if (!child.ok()) {
      // A failure, not a file without changes: every version that would have been compared
      // says so.
      texts_[i] = "[Diff unavailable: " + errnoText(child.error().sysErrno) + "]";
      finished_[i] = true;
      if (!logged_) {
        logged_ = true;
        std::fprintf(stderr, "%s\n", child.error().message.c_str());
      }
      return;
    }
    running_.push_back(
        Running{i, std::move(child.value()), std::move(slot), Clock::now() + options_.deadline});
  }

  // One poll over our children (and the stop wake-up), then whatever became ready or overdue.
  void step() {
    std::vector<pollfd> pfds(running_.size() + 1);
    auto now = Clock::now();
    auto wake = running_.front().deadline;
    for (std::size_t i = 0; i < running_.size(); ++i) {
      const ChildProcess& c = running_[i].child;
      pfds[i].fd = c.output() >= 0 ? c.output() : c.pidfd();
      pfds[i].events = POLLIN;
      wake = std::min(wake, running_[i].deadline);
    }
    pollfd& stopFd = pfds.back();
    stopFd.fd = wake_.get();  // -1 is left out by poll
    stopFd.events = POLLIN;
    long long waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    waitMs = std::max<long long>(0, waitMs);
    if (!wake_ && stop_.stop_possible()) waitMs = std::min<long long>(waitMs, kStopCheckMs);
    if (waiting()) waitMs = std::min<long long>(waitMs, kReadyCheckMs);
    const int rc = ::poll(pfds.data(), pfds.size(), static_cast<int>(waitMs));
    if (rc < 0 && errno != EINTR) {
      // Cannot wait on them: end them rather than spin.
      for (Running& r : running_) r.deadline = now;
    }
    if (stop_.stop_requested()) return;

    for (std::size_t i = 0; i < running_.size();) {
      Running& r = running_[i];
      std::string& text = texts_[r.index];
      bool done = false;
      if (rc > 0 && pfds[i].revents != 0) {
        if (r.child.output() >= 0) {
          // EOF means diff has closed its output; it is ending. Without a pidfd, wait for it
          // here.
          if (r.child.readAvailable(text, buf_.data(), buf_.size())) {
            done = r.child.reap(r.child.pidfd() < 0);
          }
        } else {
          done = r.child.reap(true);
        }
        // Killed from outside (by hand, or for memory): what it wrote may be cut short, and an
        // empty text must not pass for a version without changes.
        if (done && r.child.endSignal() != 0) {
          endLine(text);
          text += "[Diff stopped by signal " + std::to_string(r.child.endSignal()) + "]\n";
        }
      }
      now = Clock::now();
      if (!done && now >= r.deadline) {
        // What diff wrote until now is still the best text there is.
        r.child.kill();
        r.child.readAvailable(text, buf_.data(), buf_.size());
        endLine(text);
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.deadline);
        text += "[Diff stopped after " + std::to_string(secs.count()) + " s]\n";
        done = true;
      }
      if (done) {
        finished_[r.index] = true;
        // The order of running_ is free; pfds[i] now belongs to the moved entry.
        if (i + 1 != running_.size()) {
          running_[i] = std::move(running_.back());
          pfds[i] = pfds[running_.size() - 1];
        }
        running_.pop_back();
      } else {
        ++i;
      }
    }
  }

  const DiffRunnerOptions& options_;
  DiffSlots& slots_;
  std::span<const DiffJob> jobs_;
  std::stop_token stop_;
  const DiffRunner::Deliver& deliver_;
  const DiffRunner::Ready& ready_;
  std::vector<std::string> texts_;  // by job; moved out on delivery
  std::vector<bool> finished_;
  std::vector<char> buf_;  // for reads from the pipes; small, as every request in flight has one
  UniqueFd wake_;
  std::vector<Running> running_;
  std::size_t next_ = 0;       // the next job to start
  std::size_t delivered_ = 0;  // jobs before this one are delivered
  bool logged_ = false;
};

// A name as diff prints it in a header: in double quotes with C escapes (octal for other bytes
// below 32 and for every byte above 127) when it holds a space or any byte that needs one,
// else as it is.
std::string diffQuotedName(std::string_view name) {
  auto escape = [](unsigned char c) -> char {
    switch (c) {
      case '\a':
        return 'a';
      case '\b':
        return 'b';
      case '\t':
        return 't';
      case '\n':
        return 'n';
      case '\v':
        return 'v';
      case '\f':
        return 'f';
      case '\r':
        return 'r';
      case '"':
        return '"';
      case '\\':
        return '\\';
      default:
        return c < 32 || c > 127 ? '0' : '\0';  // '0': octal
    }
  };
  const bool quote = std::any_of(name.begin(), name.end(), [&](char c) {
    return c == ' ' || escape(static_cast<unsigned char>(c)) != '\0';
  });
  if (!quote) return std::string(name);
  std::string out = "\"";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const char e = escape(c);
    if (e == '\0') {
      out.push_back(ch);
    } else if (e == '0') {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + (c >> 6)));
      out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (c & 7)));
    } else {
      out.push_back('\\');
      out.push_back(e);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::optional<DiffSlots::Lease> DiffSlots::acquire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waiting_;
  const bool got = cv_.wait(lock, std::move(stop), [this] { return free_ > 0; });
  --waiting_;
  if (!got) return std::nullopt;
  --free_;
  return Lease(this);
}

std::optional<DiffSlots::Lease> DiffSlots::tryAcquire() {
  const std::lock_guard lock(mu_);
  if (free_ == 0 || waiting_ > 0) return std::nullopt;
  --free_;
  return Lease(this);
}

unsigned DiffSlots::idle() const {
  const std::lock_guard lock(mu_);
  return free_;
}

void DiffSlots::release() {
  {
    const std::lock_guard lock(mu_);
    ++free_;
  }
  // Every waiter looks: one woken by this may have been stopped meanwhile.
  cv_.notify_all();
}

std::string diffLabel(std::string_view path, FileTime mtime) {
  std::string out = diffQuotedName(path);
  out.push_back('\t');
  char nsec[16];
  std::snprintf(nsec, sizeof nsec, ".%09d", static_cast<int>(mtime.nsec));
  const auto tt = static_cast<std::time_t>(mtime.sec);
  std::tm tm{};
  char date[64];
  char zone[16];
  if (localtime_r(&tt, &tm) != nullptr &&
      std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm) > 0 &&
      std::strftime(zone, sizeof zone, "%z", &tm) > 0) {
    out.append(date).append(nsec).append(" ").append(zone);
  } else {
    // diff's own fallback for a time it cannot break down.
    out.append(std::to_string(mtime.sec)).append(nsec);
  }
  return out;
}

DiffRunner::DiffRunner(DiffRunnerOptions options)
    : options_(std::move(options)),
      slots_(options_.slots > 0 ? options_.slots
                                : std::max(1U, std::thread::hardware_concurrency())) {
  options_.window = std::max<std::size_t>(options_.window, 1);
}

bool DiffRunner::runDiff(std::span<const DiffJob> jobs, std::stop_token stop,
                         const Deliver& deliver, const Ready& ready) {
  DiffCall r(options_, slots_, jobs, std::move(stop), deliver, ready);
  return r.go();
}

}  // namespace tidefold
