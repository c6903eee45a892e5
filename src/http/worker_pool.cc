#include "http/worker_pool.h"

#include <chrono>

namespace tidefold::http {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(10);
}

WorkerPool::WorkerPool(unsigned maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || live_ >= maxThreads_) {
    cv_.notify_one();
    return;
  }
  ++live_;
  reapExited();
  threads_.emplace_back([this] { work(); });
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release captures before taking the lock again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke =
        cv_.wait_for(lock, kIdleExit, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (!woke) break;
  }
  --live_;
  exited_.push_back(std::this_thread::get_id());
}

// Called with mu_ held. An exited worker released mu_ for the last time on leaving work(), so
// joining it here cannot deadlock.
void WorkerPool::reapExited() {
  for (const auto id : exited_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  exited_.clear();
}

}  // namespace tidefold::http
