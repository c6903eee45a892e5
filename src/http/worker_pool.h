// Threads for blocking handlers. A thread is started when a task finds no idle one (up to
// maxThreads; beyond that tasks queue) and ends after it has been idle for a while, so an idle
// service holds no worker threads. Thread-safe; the destructor runs the queued tasks and joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tidefold::http {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void work();
  void reapExited();

  const unsigned maxThreads_;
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
