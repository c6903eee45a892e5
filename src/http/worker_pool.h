// Threads for blocking handlers. A thread is started when a task finds no idle one (up to
// maxThreads; beyond that tasks queue) and ends after it has been idle for a while, so an idle
// service holds no worker threads. Thread-safe; the destructor runs the queued tasks and joins.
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

  explicit WorkerPool(unsigned maxThreads, std::chrono::milliseconds idleExit = kIdleExit,
                      ThreadStarter starter = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task. False when no thread can run it (none is running and a new one cannot be
  // started): the task is dropped and the caller answers for it.
  [[nodiscard]] bool submit(std::function<void()> task);

  // Threads running now.
  unsigned liveThreads();

  static constexpr std::chrono::milliseconds kIdleExit{10000};

 private:
  void work();
  void reapExited();

  const unsigned maxThreads_;
  const std::chrono::milliseconds idleExit_;
  ThreadStarter starter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> exited_;  // workers that left work(); joined on the next submit
  unsigned live_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tidefold::http
