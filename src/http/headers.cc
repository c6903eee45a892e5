#include "http/headers.h"

#include <array>

namespace tidefold::http {
namespace {

// Memory a string holds beyond its own object.
std::size_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// Each byte in lower case (ASCII letters only): one load per byte where the comparison is on
// every field of every request.
constexpr auto kLower = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return t;
}();

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (kLower[static_cast<unsigned char>(a[i])] != kLower[static_cast<unsigned char>(b[i])]) {
      return false;
    }
  }
  return true;
}

Headers::Headers(const Headers& other)
    : fields_(other.fields_.begin(),
              other.fields_.begin() + static_cast<std::ptrdiff_t>(other.size_)),
      size_(other.size_) {}

Headers& Headers::operator=(const Headers& other) {
  if (this == &other) return *this;
  size_ = 0;
  for (const auto& [name, value] : other.entries()) add(name, value);
  return *this;
}

Headers::Headers(Headers&& other) noexcept
    : fields_(std::move(other.fields_)), size_(std::exchange(other.size_, 0)) {}

Headers& Headers::operator=(Headers&& other) noexcept {
  fields_ = std::move(other.fields_);
  size_ = std::exchange(other.size_, 0);
  other.fields_.clear();
  return *this;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [k, v] : entries()) {
    if (equalsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void Headers::set(std::string_view name, std::initializer_list<std::string_view> valueParts) {
  erase(name);
  std::size_t size = 0;
  for (const std::string_view p : valueParts) size += p.size();
  std::string& value = addField(name);
  value.reserve(size);
  for (const std::string_view p : valueParts) value.append(p);
}

void Headers::add(std::string_view name, std::string_view value) { addField(name).assign(value); }

std::string& Headers::addField(std::string_view name) {
  if (size_ < fields_.size()) {
    // Assigned into kept strings: no allocation while they are long enough.
    fields_[size_].first.assign(name);
    fields_[size_].second.clear();
  } else {
    // A request or reply has a handful of fields: room for them at once, not by doubling.
    if (fields_.capacity() == 0) fields_.reserve(8);
    fields_.emplace_back(std::string(name), std::string());
  }
  return fields_[size_++].second;
}

void Headers::erase(std::string_view name) {
  // The fields kept move forward in order; the erased ones' strings go behind them as room.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (equalsIgnoreCase(fields_[i].first, name)) continue;
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

void Headers::clear(std::size_t keptBytes) {
  size_ = 0;
  std::size_t used = fields_.capacity() * sizeof(Field);
  if (used > keptBytes) {
    std::vector<Field>().swap(fields_);
    return;
  }
  std::size_t n = 0;
  for (; n < fields_.size(); ++n) {
    used += heapBytes(fields_[n].first) + heapBytes(fields_[n].second);
    if (used > keptBytes) break;
  }
  fields_.resize(n);
}

}  // namespace tidefold::http
