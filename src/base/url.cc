/*
 * URL decoding and encoding built on two lookup tables: kHexValue maps bytes to digit values, and
 * kHexUpper maps values to digits. unescape decodes in place over a copy of its input. forEachPair
 * splits a query at "&" and the first "=" and decodes keys. QueryValues keeps every decoded pair,
 * while queryValues decodes values only for the keys asked for and stops once all of them are
 * found.
 */
#include "base/url.h"

#include <algorithm>
#include <array>

namespace tidefold {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Each byte's value as a hex digit, -1 for the rest.
constexpr auto kHexValue = [] {
  // Entries left at -1 make hexValue reject every non-hex byte.
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<signed char>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<signed char>(10 + i);
    t['A' + i] = static_cast<signed char>(10 + i);
  }
  return t;
}();

// The cast keeps bytes above 127 at indexes 128 to 255 instead of negative ones.
int hexValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  // High nibble first: byte 0x2F becomes "%2F".
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}

}  // namespace

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  // The bytes before the first one that changes are copied as they are; most texts have none.
  std::size_t i = std::min(s.find('%'), s.size());
  // Searching only the prefix before the first "%" is enough, since decoding starts at the earlier
  // of the two.
  if (plusIsSpace) i = std::min(i, s.substr(0, i).find('+'));
  std::string out(s);
  if (i == s.size()) return out;
  // Output is written over the copy: each three-byte escape yields one byte, so o never passes i.
  // For "a%41b", 'A' lands at 1 and 'b' at 2, giving "aAb".
  char* o = out.data() + i;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must exist: "a%4" has i = 1 and i + 2 = 3, which is not below the size 3.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      *o++ = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *o++ = c == '+' && plusIsSpace ? ' ' : c;
    }
  }
  // Drops the tail that decoding freed.
  out.resize(static_cast<std::size_t>(o - out.data()));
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
    // Without a further "&", raw becomes empty and the loop ends after this pair; a trailing "&"
    // yields an empty pair, which is skipped.
    raw = amp == npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != npos) continue;
    const std::size_t eq = pair.find('=');
    // Only the first "=" splits: "a=1=2" has key "a" and value "1=2"; a pair without "=" is all
    // key with an empty value.
    const std::string_view value = eq == npos ? std::string_view{} : pair.substr(eq + 1);
    const std::string_view key = pair.substr(0, eq);
    // Keys are rarely escaped: decoded only when they are.
    const bool escaped = key.find('%') != npos || key.find('+') != npos;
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
    // Duplicate keys are all kept in query order, so first() returns the earliest that decoded.
    if (auto decoded = unescape(value, true)) pairs_.emplace_back(key, std::move(*decoded));
    return false;
  });
}

void queryValues(std::string_view rawQuery, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string>> out) {
  std::size_t left = keys.size();
  // Clears values left from earlier use, since a slot already filled is skipped below.
  for (auto& o : out) o.reset();
  forEachPair(rawQuery, [&](std::string_view k, std::string_view value) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (out[i] || k != keys[i]) continue;
      out[i] = unescape(value, true);  // a pair whose value does not decode is dropped
      // A slot left empty by a failed decode may still be filled by a later pair with the same
      // key.
      if (out[i]) --left;
      break;
    }
    // Returning true stops the scan once every key has a value.
    return left == 0;
  });
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  std::optional<std::string> out;
  // One-element spans over the local key and result.
  queryValues(rawQuery, {&key, 1}, {&out, 1});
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
  // The worst case, where every byte becomes three.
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
    // Unlike queryEscape, space is not "+" here but "%20".
    if (isUnreserved(c) || kKept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

}  // namespace tidefold
