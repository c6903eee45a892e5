#include "http/headers.h"

namespace tidefold::http {
namespace {

// Memory a string holds beyond its own object.
std::size_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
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

void Headers::add(std::string_view name, std::string_view value) {
  if (size_ < fields_.size()) {
    // Assigned into kept strings: no allocation while they are long enough.
    fields_[size_].first.assign(name);
    fields_[size_].second.assign(value);
  } else {
    // A request or reply has a handful of fields: room for them at once, not by doubling.
    if (fields_.capacity() == 0) fields_.reserve(8);
    fields_.emplace_back(std::string(name), std::string(value));
  }
  ++size_;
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
