// A count of helper threads that any number of callers draw on at once: a caller takes what is
// free now, never waits for more, and gives back what it took. Thread-safe.
#pragma once

#include <atomic>

namespace tidefold {

class ThreadBudget {
 public:
  explicit ThreadBudget(unsigned capacity) : free_(capacity) {}
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // The process's budget for walk helpers: one thread for each core this process may run on
  // beyond the first, at most walkHelperThreads.
  static ThreadBudget& walkHelpers();

  // Takes up to want threads, as many as are free now (maybe none).
  unsigned take(unsigned want) {
    unsigned have = free_.load(std::memory_order_relaxed);
    unsigned got = 0;
    do {
      got = have < want ? have : want;
      if (got == 0) return 0;
    } while (!free_.compare_exchange_weak(have, have - got, std::memory_order_relaxed));
    return got;
  }
  void give(unsigned n) { free_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<unsigned> free_;
};

}  // namespace tidefold
