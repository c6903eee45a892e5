// An ordered header list with case-insensitive names. Not thread-safe; each request and reply owns
// its own.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidefold::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  // A copy holds the fields only, not the room kept for more.
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept;
  Headers& operator=(Headers&& other) noexcept;
  ~Headers() = default;

  // The first value of name, or nullptr when absent.
  const std::string* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Replaces every value of name with one.
  void set(std::string_view name, std::string_view value);
  // The same with the value given in pieces, joined into the field's own string (so no piece
  // may lie in this list's strings).
  void set(std::string_view name, std::initializer_list<std::string_view> valueParts);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // Removes every field. Their strings stay for the fields of the next request or reply on the
  // same connection, up to keptBytes of memory in all; the rest is freed.
  void clear(std::size_t keptBytes);
  std::span<const Field> entries() const { return {fields_.data(), size_}; }

 private:
  // A new last field named name with an empty value, in room kept when there is some.
  std::string& addField(std::string_view name);

  // The first size_ are the fields; the rest are room kept from earlier ones.
  std::vector<Field> fields_;
  std::size_t size_ = 0;
};

}  // namespace tidefold::http
