// Runs `diff -u --text` processes, several at once, and hands back what each one writes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/os.h"

namespace tidefold {

// One comparison: the older file by path; the newer by path, or read from newerFd.
struct DiffJob {
  std::string_view older;
  std::string_view newer;
  // When >= 0, diff reads the newer file from this descriptor (as /dev/fd/3) instead of opening
  // newer, and olderLabel and newerLabel (see diffLabel) stand in for the header lines it would
  // print for the two paths, so the text is the same as for the paths.
  int newerFd = -1;
  std::string_view olderLabel;
  std::string_view newerLabel;
};

// The header text `diff -u` prints for path when the file's modification time is mtime:
// the path (quoted and escaped the way diff does it), a tab, and the time in local time to the
// nanosecond with its zone offset.
std::string diffLabel(std::string_view path, FileTime mtime);

struct DiffRunnerOptions {
  // Processes at once, across every run of the runner; 0 means one per core (diff is
  // CPU-bound, so more only adds switching).
  unsigned slots = 0;
  // A run still going after this long is killed; its text keeps what it wrote and ends with the
  // line "[Diff stopped after N s]".
  std::chrono::milliseconds deadline = std::chrono::seconds(diffKillSeconds);
  // Looked up on PATH unless it holds a "/".
  std::string program = "diff";
  // At most this many runs of one call are started or finished but not yet delivered.
  std::size_t window = diffWindow;
  // Output read but not yet handed over, across all calls, and one call's share of it (see
  // DiffRunner::runDiff); pieces handed over are at most pieceBytes.
  std::size_t heldBytes = diffHeldBytes;
  std::size_t heldPerCall = diffHeldPerRequest;
  std::size_t pieceBytes = diffPieceBytes;
  // A run whose output has not been read for this long is ended, and run again once its output
  // is wanted (see DiffRunner::runDiff).
  std::chrono::milliseconds stall = diffStall;
  // Runs paused (not read, their processes waiting) at once across every call; beyond it a run
  // is ended as soon as it pauses.
  unsigned pausedMax = diffPausedMax;
  // What starts the processes; tests swap in one that fails on demand.
  Os* os = &Os::real();
};

// The process-wide bound on running diff processes. A caller that already runs processes never
// takes a slot while another caller waits for its first, so one long history cannot starve a
// short one. Thread-safe.
class DiffSlots {
 public:
  explicit DiffSlots(unsigned n) : free_(n) {}

  // A held slot, given back when the lease goes.
  class Lease {
   public:
    explicit Lease(DiffSlots* pool) : pool_(pool) {}
    ~Lease() {
      if (pool_ != nullptr) pool_->release();
    }
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        if (pool_ != nullptr) pool_->release();
        pool_ = std::exchange(o.pool_, nullptr);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    DiffSlots* pool_;
  };

  // Waits for a slot; nullopt when stop is requested first.
  std::optional<Lease> acquire(std::stop_token stop);
  // A slot when one is free and nobody waits for one.
  std::optional<Lease> tryAcquire();
  unsigned idle() const;

 private:
  void release();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  unsigned free_;
  unsigned waiting_ = 0;
};

// Takes the texts of one DiffRunner::runDiff call in pieces, strictly in job order, on the calling
// thread.
class DiffReceiver {
 public:
  virtual ~DiffReceiver() = default;
  DiffReceiver() = default;
  DiffReceiver(const DiffReceiver&) = delete;
  DiffReceiver& operator=(const DiffReceiver&) = delete;

  // The next bytes of job index's text (never empty). Every piece of a job comes before any of
  // the next job's.
  virtual void piece(std::size_t index, std::string_view bytes) = 0;
  // Job index's text is whole; a job whose diff printed nothing has had no piece.
  virtual void end(std::size_t index) = 0;
  // Whether a piece is taken now without waiting (a reply whose client keeps up).
  virtual bool ready() { return true; }
};

// How a DiffRunner::runDiff call ended.
enum class DiffEnd {
  complete,  // every text handed over
  stopped,   // stop was requested first
  broken,    // a run ended for a stall wrote something else when run again
};

// Runs diff processes for all requests of the service; the application owns one. Thread-safe:
// runDiff() may be called from any number of threads at once.
class DiffRunner {
 public:
  explicit DiffRunner(DiffRunnerOptions options = {});

  // Runs the jobs and hands each text to receiver in pieces as diff writes it (everything diff
  // wrote to stdout and stderr, in write order), strictly in the order given, on the calling
  // thread, so no text is held whole. A run that cannot start gets "[Diff unavailable:
  // <reason>]" (and the call writes one line to stderr); one that a signal from elsewhere ended
  // keeps what it wrote, followed by the line "[Diff stopped by signal N]". Runs go ahead
  // concurrently within the slots and the window; the next text in order goes to the receiver as
  // it arrives while the receiver is ready. Output that cannot be handed over yet is held within
  // heldBytes for all calls and heldPerCall for this one; beyond them no further run starts and
  // only the next text in order is read, while the receiver is ready (the others' diffs wait on
  // their pipes without a slot, and a client that stops reading holds no slot). A run not read for
  // options().stall is killed (a diff waiting on its pipe holds both files in memory) and run again
  // once its output is wanted, in a slot like any run: the bytes read from it before are compared
  // with the re-run's first bytes, not handed over twice. Should they differ (a live file changed
  // in between), the call ends broken: a text of two versions is never handed over. When stop is
  // requested first, no further run starts, running ones are killed and reaped, and the call
  // returns at once. At most options().pausedMax runs wait paused across all calls; the newest
  // to pause beyond it is ended at once, as for a stall. An exception from the
  // receiver (or from within) passes through after every child of the call is killed and reaped
  // and every slot given back. Time spent in the receiver is not counted against the running
  // ones' deadline.
  DiffEnd runDiff(std::span<const DiffJob> jobs, std::stop_token stop, DiffReceiver& receiver);

  const DiffRunnerOptions& options() const { return options_; }
  // Slots not held by any run.
  unsigned idleSlots() const { return slots_.idle(); }
  // Output read by every call and not yet handed over.
  std::size_t heldBytes() const { return held_.load(); }

 private:
  DiffRunnerOptions options_;
  DiffSlots slots_;
  std::atomic<std::size_t> held_{0};
  std::atomic<unsigned> paused_{0};
};

}  // namespace tidefold
