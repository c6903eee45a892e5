// An ordered header list with case-insensitive names. Not thread-safe; each request and reply owns
// its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidefold::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
 public:
  // The first value of name, or nullptr when absent.
  const std::string* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Replaces every value of name with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // Removes every field; the room for them stays.
  void clear() { entries_.clear(); }
  std::size_t capacity() const { return entries_.capacity(); }

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace tidefold::http
