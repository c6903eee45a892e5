#include "history/diff_runner.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <thread>

#include "base/sys.h"

namespace tidefold {
namespace {

using Clock = std::chrono::steady_clock;

// Without a way to be woken on stop, polls wait at most this long before looking again.
constexpr int kStopCheckMs = 100;
// How often a receiver that is not ready is asked again.
constexpr int kReadyCheckMs = 50;

// A running hash of the bytes a run wrote: a re-run checks that it writes what was read from the
// run it replaces before going on. It guards against a file that changed in between, not against
// an adversary, so a fast simple hash is enough: FNV-1a's step taken on whole 8-byte words (a
// byte at a time cost more than the rest of reading), the same value however the bytes were
// split between reads.
class StreamHash {
 public:
  void add(std::string_view bytes) {
    while (fill_ != 0 && !bytes.empty()) {
      word_ |= std::uint64_t{static_cast<unsigned char>(bytes.front())} << (8 * fill_);
      bytes.remove_prefix(1);
      if (++fill_ == 8) mixWord();
    }
    for (; bytes.size() >= 8; bytes.remove_prefix(8)) {
      std::memcpy(&word_, bytes.data(), 8);
      if constexpr (std::endian::native == std::endian::big) word_ = __builtin_bswap64(word_);
      mixWord();
    }
    for (const char c : bytes) {
      word_ |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * fill_++);
    }
  }
  std::uint64_t value() const {
    const std::uint64_t h = (h_ ^ word_ ^ (std::uint64_t{fill_} << 61)) * kPrime;
    return h ^ (h >> 32);
  }

 private:
  static constexpr std::uint64_t kPrime = 1099511628211ULL;
  void mixWord() {
    // A product carries bits upward only: folding the high half down lets a change in a word's
    // top bytes reach the next word's low ones, so two such changes cannot cancel.
    h_ = (h_ ^ word_) * kPrime;
    h_ ^= h_ >> 32;
    word_ = 0;
    fill_ = 0;
  }
  std::uint64_t h_ = 14695981039346656037ULL;
  std::uint64_t word_ = 0;  // the bytes after the last whole word, first byte lowest
  unsigned fill_ = 0;
};

// A run counted among the paused ones of the whole runner while it holds this.
class PausedMark {
 public:
  PausedMark() = default;
  ~PausedMark() { release(); }
  PausedMark(PausedMark&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  PausedMark& operator=(PausedMark&& o) noexcept {
    if (this != &o) {
      release();
      count_ = std::exchange(o.count_, nullptr);
    }
    return *this;
  }
  PausedMark(const PausedMark&) = delete;
  PausedMark& operator=(const PausedMark&) = delete;

  // Counts the run in count unless max are counted already.
  bool take(std::atomic<unsigned>& count, unsigned max) {
    unsigned cur = count.load();
    do {
      if (cur >= max) return false;
    } while (!count.compare_exchange_weak(cur, cur + 1));
    count_ = &count;
    return true;
  }
  void release() {
    if (count_ != nullptr) count_->fetch_sub(1);
    count_ = nullptr;
  }

 private:
  std::atomic<unsigned>* count_ = nullptr;
};

struct Running {
  std::size_t index;
  ChildProcess child;
  // None while the run is not read (its output is over the share): a diff blocked on its pipe
  // uses no processor.
  std::optional<DiffSlots::Lease> slot;
  Clock::time_point deadline;
  Clock::time_point pausedAt;  // when slot was given back
  // A re-run: bytes still to be compared with what the run it replaces wrote, and their hash.
  std::uint64_t skip = 0;
  StreamHash skipHash;
  PausedMark paused;   // while paused, unless too many runs are
  bool evict = false;  // paused beyond the runner's bound: ended at once
};

// A job's output not yet handed over, in pieces of at most pieceBytes.
struct Text {
  std::deque<std::string> pieces;
  bool any = false;  // diff wrote something
  char last = '\0';
  bool finished = false;
  std::uint64_t read = 0;  // bytes read from its runs' output, and their hash
  StreamHash hash;
};

// One call of DiffRunner::runDiff: the runs of one job list. Whatever way it ends, its children go
// with it (ChildProcess kills and reaps), and so do its slot leases and its share of held bytes.
class DiffCall {
 public:
  DiffCall(const DiffRunnerOptions& options, DiffSlots& slots, std::atomic<std::size_t>& allHeld,
           std::atomic<unsigned>& allPaused, std::span<const DiffJob> jobs, std::stop_token stop,
           DiffReceiver& receiver)
      : options_(options),
        slots_(slots),
        allHeld_(allHeld),
        allPaused_(allPaused),
        jobs_(jobs),
        stop_(std::move(stop)),
        receiver_(receiver),
        texts_(jobs.size()) {}
  ~DiffCall() { allHeld_ -= held_; }
  DiffCall(const DiffCall&) = delete;
  DiffCall& operator=(const DiffCall&) = delete;

  DiffEnd go() {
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
      if (broken_) return DiffEnd::broken;
      deliverReady();
      if (delivered_ == jobs_.size()) return DiffEnd::complete;
      if (stop_.stop_requested()) return DiffEnd::stopped;
      startMore();
      if (broken_) return DiffEnd::broken;
      if (!running_.empty()) {
        step();
      } else {
        // Nothing runs: the receiver, or room under the share, is what we wait for.
        pause(kReadyCheckMs);
      }
    }
  }

 private:
  bool overShare() const {
    return held_ >= options_.heldPerCall || allHeld_.load() >= options_.heldBytes;
  }

  // Whether job i's output is read now: the next text's output goes straight to a ready receiver;
  // any other output is read only within the share.
  bool wanted(std::size_t i) { return (i == delivered_ && receiver_.ready()) || !overShare(); }

  // The next text has output to hand over, or is done, but its receiver is not ready.
  bool waiting() const {
    const Text& t = texts_[delivered_];
    return (!t.pieces.empty() || t.finished) && !receiver_.ready();
  }

  // Sleeps up to ms, or until stop.
  void pause(int ms) {
    pollfd p{wake_.get(), POLLIN, 0};
    (void)::poll(&p, 1, wake_ ? ms : std::min(ms, kStopCheckMs));
  }

  void append(std::size_t i, std::string_view bytes) {
    Text& t = texts_[i];
    if (bytes.empty()) return;
    t.any = true;
    t.last = bytes.back();
    held_ += bytes.size();
    allHeld_ += bytes.size();
    while (!bytes.empty()) {
      if (t.pieces.empty() || t.pieces.back().size() >= options_.pieceBytes) {
        t.pieces.emplace_back();
      }
      std::string& p = t.pieces.back();
      const std::size_t n = std::min(bytes.size(), options_.pieceBytes - p.size());
      p.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }

  // A note after a text cut short stands on its own line.
  void appendNote(std::size_t i, const std::string& note) {
    if (texts_[i].any && texts_[i].last != '\n') append(i, "\n");
    append(i, note);
  }

  // Output of r's diff. A re-run's first bytes are compared with what the run it replaces wrote
  // (already held or handed over), not kept; a difference means a file changed in between, and
  // the text cannot go on without mixing two versions.
  void take(Running& r, std::string_view bytes) {
    Text& t = texts_[r.index];
    if (r.skip > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.skip, bytes.size()));
      r.skipHash.add(bytes.substr(0, n));
      r.skip -= n;
      bytes.remove_prefix(n);
      if (r.skip == 0 && r.skipHash.value() != t.hash.value()) broken_ = true;
      if (r.skip > 0 || broken_) return;
    }
    t.read += bytes.size();
    t.hash.add(bytes);
    append(r.index, bytes);
  }

  // A re-run that ended before it wrote again what was read from the run it replaces.
  void checkWhole(const Running& r) {
    if (r.skip > 0) broken_ = true;
  }

  // Reads what r's pipe holds, up to a piece, a whole pipe's worth at a time; true at the end of
  // its output. A short read has emptied the pipe: unless diff has closed it too (hangUp), the
  // next poll tells when there is more.
  bool readSome(Running& r, bool hangUp) {
    char* buf = readBuffer();
    std::size_t got = 0;
    while (got < options_.pieceBytes) {
      const std::size_t want = std::min(diffReadBytes, options_.pieceBytes - got);
      const ssize_t n = r.child.readOnce(buf, want);
      if (n == 0) return true;
      if (n < 0) return false;
      const auto size = static_cast<std::size_t>(n);
      take(r, std::string_view(buf, size));
      got += size;
      if (size < want && !hangUp) return false;
    }
    return false;
  }

  // One buffer for the pipe reads of every call on this thread.
  static char* readBuffer() {
    thread_local std::unique_ptr<char[]> buf;
    if (!buf) buf = std::make_unique<char[]>(diffReadBytes);
    return buf.get();
  }

  void deliverReady() {
    while (delivered_ < jobs_.size()) {
      Text& t = texts_[delivered_];
      while (!t.pieces.empty() && receiver_.ready()) {
        const std::string p = std::move(t.pieces.front());
        t.pieces.pop_front();
        held_ -= p.size();
        allHeld_ -= p.size();
        handOver([&] { receiver_.piece(delivered_, p); });
      }
      if (!t.pieces.empty() || !t.finished || !receiver_.ready()) return;
      handOver([&] { receiver_.end(delivered_); });
      t = Text{};
      ++delivered_;
    }
  }

  // Time spent in the receiver (a slow client's full window) is not the runs' time: their pipes
  // were not read meanwhile.
  template <class F>
  void handOver(const F& f) {
    const auto start = Clock::now();
    f();
    const auto spent = Clock::now() - start;
    for (Running& r : running_) r.deadline += spent;
  }

  bool holdsSlot() const {
    return std::any_of(running_.begin(), running_.end(),
                       [](const Running& r) { return r.slot.has_value(); });
  }

  // A slot for one more run. Blocks only while none of ours holds one, so no caller holds slots
  // while it waits for more.
  std::optional<DiffSlots::Lease> takeSlot() {
    return holdsSlot() ? slots_.tryAcquire() : slots_.acquire(stop_);
  }

  // Starts runs within the window as far as slots allow. Beyond the share, or while the receiver
  // is not ready, only the next text in order starts: a call always makes progress while its
  // client reads, and one whose client does not leaves few diffs waiting on their pipes.
  void startMore() {
    // Runs ended for a stall go again first (they are older), each once its output is wanted.
    for (auto it = stalled_.begin(); it != stalled_.end();) {
      if (!wanted(*it)) {
        ++it;
        continue;
      }
      std::optional<DiffSlots::Lease> slot = takeSlot();
      if (!slot) return;
      const std::size_t i = *it;
      it = stalled_.erase(it);
      start(i, std::move(*slot));
      if (broken_) return;
    }
    while (next_ < jobs_.size() && next_ < delivered_ + options_.window) {
      if (next_ != delivered_ && (overShare() || !receiver_.ready())) return;
      std::optional<DiffSlots::Lease> slot = takeSlot();
      if (!slot) return;
      start(next_++, std::move(*slot));
    }
  }

  void start(std::size_t i, DiffSlots::Lease slot) {
    const DiffJob& job = jobs_[i];
    // Assigned in place: the strings keep their room from the last run.
    std::vector<std::string>& argv = argv_;
    argv.resize(job.newerFd >= 0 ? 9 : 5);
    argv[0] = options_.program;
    argv[1] = "-u";
    argv[2] = "--text";
    if (job.newerFd >= 0) {
      argv[3] = "--label";
      argv[4] = job.olderLabel;
      argv[5] = "--label";
      argv[6] = job.newerLabel;
      argv[7] = job.older;
      argv[8] = "/dev/fd/3";
    } else {
      argv[3] = job.older;
      argv[4] = job.newer;
    }
    auto child = options_.os->spawnCaptured(argv, job.newerFd);
    Text& t = texts_[i];
    if (!child.ok() && t.read > 0) {
      // A re-run that cannot start cannot finish what was handed over either.
      broken_ = true;
      return;
    }
    if (!child.ok()) {
      // A failure, not a file without changes: every version that would have been compared
      // says so.
      append(i, "[Diff unavailable: " + errnoText(child.error().sysErrno) + "]");
      texts_[i].finished = true;
      if (!logged_) {
        logged_ = true;
        std::fprintf(stderr, "%s\n", child.error().message.c_str());
      }
      return;
    }
    // A re-run has the whole deadline again: it does the first run's work once more.
    running_.push_back(Running{i,
                               std::move(child.value()),
                               std::move(slot),
                               Clock::now() + options_.deadline,
                               {},
                               t.read,
                               {},
                               {}});
  }

  // Whether r's pipe is read now (see wanted). A run that is not read gives its slot back and its
  // deadline stands still; it takes a slot again to go on.
  bool readable(Running& r, Clock::time_point now) {
    if (!wanted(r.index)) {
      if (r.slot) {
        r.slot.reset();
        r.pausedAt = now;
        // Each paused diff keeps its files in memory: beyond the runner's bound the newest to
        // pause ends at once (and runs again when wanted).
        r.evict = !r.paused.take(allPaused_, options_.pausedMax);
      }
      return false;
    }
    if (!r.slot) {
      r.slot = takeSlot();
      if (!r.slot) return false;
      r.paused.release();
      r.deadline += now - r.pausedAt;
    }
    return true;
  }

  // One poll over our children that are read (and the stop wake-up), then whatever became ready
  // or overdue.
  void step() {
    std::vector<pollfd>& pfds = pfds_;
    pfds.assign(running_.size() + 1, pollfd{});
    auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    bool paused = false;
    bool unwatched = false;
    for (std::size_t i = 0; i < running_.size(); ++i) {
      Running& r = running_[i];
      pfds[i].fd = -1;  // left out by poll
      if (!readable(r, now)) {
        paused = true;
        continue;
      }
      ChildProcess& c = r.child;
      pfds[i].fd = c.output() >= 0 ? c.output() : c.exitFd();
      pfds[i].events = POLLIN;
      // No descriptor to wait on for its end (none could be had now): look again soon.
      unwatched = unwatched || pfds[i].fd < 0;
      wake = wake ? std::min(*wake, r.deadline) : r.deadline;
    }
    if (stop_.stop_requested()) return;
    pollfd& stopFd = pfds.back();
    stopFd.fd = wake_.get();
    stopFd.events = POLLIN;
    long long waitMs =
        wake ? std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count() : kReadyCheckMs;
    waitMs = std::max<long long>(0, waitMs);
    if (!wake_ && stop_.stop_possible()) waitMs = std::min<long long>(waitMs, kStopCheckMs);
    // A paused run goes on when its receiver reads or others hand theirs over: look again soon.
    if (paused || unwatched || waiting()) waitMs = std::min<long long>(waitMs, kReadyCheckMs);
    const int rc = ::poll(pfds.data(), pfds.size(), static_cast<int>(waitMs));
    if (rc < 0 && errno != EINTR) {
      // Cannot wait on them: end them rather than spin.
      for (Running& r : running_) r.deadline = now;
    }
    if (stop_.stop_requested()) return;

    for (std::size_t i = 0; i < running_.size();) {
      Running& r = running_[i];
      bool done = false;
      if (rc > 0 && pfds[i].fd >= 0 && pfds[i].revents != 0) {
        if (r.child.output() >= 0) {
          // EOF means diff has closed its output; it is ending, and has mostly ended already.
          // Otherwise the next polls wait for its end.
          if (readSome(r, (pfds[i].revents & POLLHUP) != 0)) done = r.child.reap(false);
        } else {
          done = r.child.reap(true);
        }
      } else if (pfds[i].fd < 0 && r.child.output() < 0) {
        done = r.child.reap(false);
      }
      if (done) checkWhole(r);
      // Killed from outside (by hand, or for memory): what it wrote may be cut short, and an
      // empty text must not pass for a version without changes.
      if (done && r.child.endSignal() != 0) {
        appendNote(r.index,
                   "[Diff stopped by signal " + std::to_string(r.child.endSignal()) + "]\n");
      }
      now = Clock::now();
      bool stalled = false;
      // A run wanted again that only waits for a slot is not ended: a re-run would wait for one
      // too, and it still counts among the paused until it has one.
      if (!done && !r.slot &&
          (r.evict || (now - r.pausedAt >= options_.stall && !wanted(r.index)))) {
        // Its client has not taken its output for a while: a diff waiting on its pipe holds both
        // files in memory. It ends here (killed and reaped as it leaves running_) and runs again
        // once its output is wanted.
        stalled_.insert(std::upper_bound(stalled_.begin(), stalled_.end(), r.index), r.index);
        stalled = true;
      } else if (!done && r.slot && now >= r.deadline) {
        // What diff wrote until now is still the best text there is.
        r.child.kill();
        char* buf = readBuffer();
        for (ssize_t n = 0; (n = r.child.readOnce(buf, diffReadBytes)) > 0;) {
          take(r, std::string_view(buf, static_cast<std::size_t>(n)));
        }
        checkWhole(r);
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.deadline);
        appendNote(r.index, "[Diff stopped after " + std::to_string(secs.count()) + " s]\n");
        done = true;
      }
      if (done) texts_[r.index].finished = true;
      if (done || stalled) {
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
  std::atomic<std::size_t>& allHeld_;
  std::atomic<unsigned>& allPaused_;
  std::span<const DiffJob> jobs_;
  std::stop_token stop_;
  DiffReceiver& receiver_;
  std::vector<Text> texts_;  // by job; emptied on delivery
  std::size_t held_ = 0;     // bytes of texts_
  UniqueFd wake_;
  std::vector<Running> running_;
  std::vector<pollfd> pfds_;          // step's, kept between polls
  std::vector<std::string> argv_;     // start's, kept between runs
  std::size_t next_ = 0;              // the next job to start
  std::size_t delivered_ = 0;         // jobs before this one are delivered
  std::vector<std::size_t> stalled_;  // jobs whose run was ended for a stall, in order
  bool logged_ = false;
  bool broken_ = false;  // a re-run did not write what its first run wrote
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
  options_.pieceBytes = std::max<std::size_t>(options_.pieceBytes, 1);
}

DiffEnd DiffRunner::runDiff(std::span<const DiffJob> jobs, std::stop_token stop,
                            DiffReceiver& receiver) {
  DiffCall call(options_, slots_, held_, paused_, jobs, std::move(stop), receiver);
  return call.go();
}

}  // namespace tidefold
