#include "http/worker_pool.h"

#include <malloc.h>

#include <algorithm>
#include <system_error>

namespace tidefold::http {

WorkerPool::WorkerPool(unsigned maxThreads, std::chrono::milliseconds idleExit,
                       ThreadStarter starter, unsigned maxParked, std::size_t maxQueued)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads),
      maxParked_(maxParked),
      maxQueued_(maxQueued),
      idleExit_(idleExit),
      starter_(starter ? std::move(starter)
                       : [](std::function<void()> f) { return std::thread(std::move(f)); }) {}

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

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Tasks an idle thread is about to take do not wait.
  if (maxQueued_ != 0 && tasks_.size() >= maxQueued_ + idle_) return false;
  tasks_.push_back(std::move(task));
  if (startForQueued()) return true;
  tasks_.pop_back();
  return false;
}

bool WorkerPool::startForQueued() {
  const unsigned parked = std::min(parked_, maxParked_);
  if (idle_ >= tasks_.size() || live_ - parked >= maxThreads_) {
    cv_.notify_one();
    return true;
  }
  reapExited();
  try {
    threads_.push_back(starter_([this] { work(); }));
    ++live_;
    trimmedAt_ = std::max(trimmedAt_, live_);
  } catch (const std::exception&) {
    // A running thread will get to the task; with none running, nothing would.
    return live_ > 0;
  }
  return true;
}

void WorkerPool::park() {
  std::lock_guard lock(mu_);
  ++parked_;
  // A task queued behind the full pool may now have a thread; if none can be started, a
  // running one still gets to it later.
  if (!tasks_.empty()) (void)startForQueued();
}

void WorkerPool::unpark() {
  std::lock_guard lock(mu_);
  --parked_;
}

unsigned WorkerPool::liveThreads() {
  std::lock_guard lock(mu_);
  return live_;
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
        cv_.wait_for(lock, idleExit_, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (!woke) break;
  }
  --live_;
  exited_.push_back(std::this_thread::get_id());
  if (live_ * 2 <= trimmedAt_ && !stopping_) {
    // The pool has shrunk to half its size since the last trim (or emptied): a burst is over,
    // and what its threads freed goes back to the system, also while a trickle of requests
    // keeps a few workers alive.
    trimmedAt_ = live_;
    lock.unlock();
    malloc_trim(0);
  }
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
