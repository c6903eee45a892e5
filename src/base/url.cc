#include "base/url.h"

#include <algorithm>

namespace tidefold {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}

}  // namespace

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  // Sized for the decoded text, so a short one stays in the string itself.
  const auto escapes = static_cast<std::size_t>(std::count(s.begin(), s.end(), '%'));
  out.reserve(s.size() - std::min(s.size(), 2 * escapes));
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes go in whole.
    std::size_t j = i;
    while (j < s.size() && s[j] != '%' && !(s[j] == '+' && plusIsSpace)) ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    if (s[j] == '+') {
      out.push_back(' ');
      i = j + 1;
      continue;
    }
    if (j + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[j + 1]);
    const int lo = hexValue(s[j + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = j + 3;
  }
  return out;
}

namespace {

// Calls f(key, encoded value) for each pair whose key decodes, in order, until f returns true.
// Pairs that are empty or hold a ";" are skipped.
template <class F>
void forEachPair(std::string_view raw, F f) {
  while (!raw.empty()) {
    // One pass over the pair finds its "=", and whether it holds a ";" or an escaped key.
    std::size_t end = 0;
    std::size_t eq = std::string_view::npos;
    bool semicolon = false;
    bool keyEscaped = false;
    for (; end < raw.size() && raw[end] != '&'; ++end) {
      const char c = raw[end];
      if (c == '=') {
        eq = std::min(eq, end);
      } else if (c == ';') {
        semicolon = true;
      } else if ((c == '%' || c == '+') && eq == std::string_view::npos) {
        keyEscaped = true;
      }
    }
    const std::string_view pair = raw.substr(0, end);
    raw = end == raw.size() ? std::string_view{} : raw.substr(end + 1);
    if (pair.empty() || semicolon) continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    const std::string_view key = pair.substr(0, eq);
    if (!keyEscaped) {
      if (f(key, value)) return;
    } else if (auto decoded = unescape(key, true)) {
      if (f(*decoded, value)) return;
    }
  }
}

}  // namespace

QueryValues::QueryValues(std::string_view raw) {
  forEachPair(raw, [&](std::string_view key, std::string_view value) {
    if (auto decoded = unescape(value, true)) pairs_.emplace_back(key, std::move(*decoded));
    return false;
  });
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  std::optional<std::string> out;
  forEachPair(rawQuery, [&](std::string_view k, std::string_view value) {
    if (k != key) return false;
    out = unescape(value, true);
    return out.has_value();  // a pair whose value does not decode is dropped
  });
  return out;
}

std::optional<std::string_view> QueryValues::first(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  static constexpr std::string_view kKept = "$&+,/:;=@";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || kKept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

}  // namespace tidefold
