// Bytes of request input held across every connection beyond each one's free allowance, so a few
// thousand connections that each send most of a header block and stop cannot exhaust memory.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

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

 private:
  std::atomic<std::size_t> left_;
};

}  // namespace tidefold::http
