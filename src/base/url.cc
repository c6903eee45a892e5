#include "base/url.h"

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
  // Checked and measured first, so the text is sized once and filled without further checks.
  std::size_t size = s.size();
  bool plain = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') plain = plain && !plusIsSpace;
    if (s[i] != '%') continue;
    plain = false;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
    size -= 2;
    i += 2;
  }
  if (plain) return std::string(s);
  std::string out(size, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      *o++ = static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      *o++ = c == '+' && plusIsSpace ? ' ' : c;
    }
  }
  return out;
}

namespace {

// Calls f(key, encoded value) for each pair whose key decodes, in order, until f returns true.
// Pairs that are empty or hold a ";" are skipped.
template <class F>
void forEachPair(std::string_view raw, F f) {
  constexpr auto npos = std::string_view::npos;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != npos) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view value = eq == npos ? std::string_view{} : pair.substr(eq + 1);
    const std::string_view key = pair.substr(0, eq);
    // Keys are short and rarely escaped: looked at byte by byte, decoded only when they are.
    bool escaped = false;
    for (const char c : key) escaped |= c == '%' || c == '+';
    if (!escaped) {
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
