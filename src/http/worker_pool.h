// Threads for blocking handlers. A thread is started when a task finds no idle one (up to
// maxThreads; beyond that tasks queue) and ends after it has been idle for a while, so an idle
// service holds no worker threads. A task that waits for its client to read can park: it is not
// counted against maxThreads while it waits, so up to maxParked such tasks do not hold up the
// others. Each time the pool has shrunk to half the size it had since then, freed memory is
// handed back to the system. Thread-safe; the destructor runs the queued tasks and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tidefold::http {

class WorkerPool {
 public:
  // Starts a thread running its argument; throws std::system_error when it cannot, as
  // std::thread does. Tests replace it to make starting fail.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // maxQueued: tasks waiting for a thread; beyond it submit refuses (0: no bound).
  WorkerPool(unsigned maxThreads, std::chrono::milliseconds idleExit, ThreadStarter starter = {},
             unsigned maxParked = 0, std::size_t maxQueued = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task. False when no thread can run it (none is running and a new one cannot be
  // started) or the queue is full: the task is dropped and the caller answers for it.
  [[nodiscard]] bool submit(std::function<void()> task);

  // Threads running now.
  unsigned liveThreads();

  // Called by a task of this pool while it waits on something slow outside the process (a client
  // that does not read): its thread does not count against maxThreads until unpark, and a
  // queued task may get a thread of its own meanwhile. Beyond maxParked parked threads, parking
  // frees nothing.
  void park();
  void unpark();

 private:
  void work();
  void reapExited();
  // Called with mu_ held: starts a thread for the queued tasks when none is idle and the limits
  // allow. False when a thread was needed, none runs, and none could be started.
  bool startForQueued();

  const unsigned maxThreads_;
  const unsigned maxParked_;
  const std::size_t maxQueued_;
  const std::chrono::milliseconds idleExit_;
  ThreadStarter starter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> exited_;  // workers that left work(); joined on the next submit
  unsigned live_ = 0;
  unsigned idle_ = 0;
  unsigned parked_ = 0;
  unsigned trimmedAt_ = 0;  // the most threads alive since memory was last trimmed
  bool stopping_ = false;
};

}  // namespace tidefold::http
