// Bytes of request input held across every connection beyond each one's free allowance, so a few
// thousand connections that each send most of a header block and stop cannot exhaust memory. A
// request read whole draws on it too until its handler is done, so queued requests with large
// heads cannot either.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace tidefold::http {

class InputBudget {
 public:
  explicit InputBudget(std::size_t bytes) : left_(bytes) {}

  // Takes n bytes; false (and nothing taken) when fewer are left.
  bool take(std::size_t n) {
    std::size_t cur = left_.load();
    do {
      if (cur < n) return false;
    } while (!left_.compare_exchange_weak(cur, cur - n));
    return true;
  }
  void give(std::size_t n) { left_.fetch_add(n); }

  // n bytes taken until the hold goes.
  class Hold {
   public:
    Hold(InputBudget& budget, std::size_t n) : budget_(budget), n_(n) {}
    ~Hold() { budget_.give(n_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    InputBudget& budget_;
    std::size_t n_;
  };
  // Shared, so that it can travel with a copyable task; null when fewer than n are left.
  std::shared_ptr<Hold> hold(std::size_t n) {
    return take(n) ? std::make_shared<Hold>(*this, n) : nullptr;
  }

 private:
  std::atomic<std::size_t> left_;
};

}  // namespace tidefold::http
