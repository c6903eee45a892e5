#include "http/headers.h"

#include <algorithm>

namespace tidefold::http {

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

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (equalsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  // A request or reply has a handful of fields: room for them at once, not by doubling.
  if (entries_.capacity() == 0) entries_.reserve(8);
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(entries_, [&](const auto& kv) { return equalsIgnoreCase(kv.first, name); });
}

}  // namespace tidefold::http
