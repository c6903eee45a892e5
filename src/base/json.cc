#include "base/json.h"

#include <array>
#include <cstdint>

namespace tidefold {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII written as it is, by byte value.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

}  // namespace

std::size_t utf8Length(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which fails every continuation check, so a sequence cut short
  // yields 0.
  const auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0U;
  };
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return at(k) >= lo && at(k) <= hi;
  };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrowed second-byte ranges reject overlongs (E0, F0), surrogates (ED) and values beyond
  // U+10FFFF (F4).
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

std::size_t appendJsonChars(std::string& out, std::string_view s, bool final) {
  out.reserve(out.size() + s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Most bytes of a diff need no escape: copy each run of them at once.
    std::size_t plain = i;
    while (plain < s.size() && kPlain[static_cast<std::uint8_t>(s[plain])]) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    const auto c = static_cast<std::uint8_t>(s[i]);
    // How a byte above 127 is written depends on the three after it: wait for them.
    if (!final && c >= 0x80 && s.size() - i < 4) break;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
          out.append("\\u003c");
          break;
        case '>':
          out.append("\\u003e");
          break;
        case '&':
          out.append("\\u0026");
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8Length(s, i);
    if (len == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (len == 3 && c == 0xE2 && static_cast<std::uint8_t>(s[i + 1]) == 0x80 &&
               (static_cast<std::uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(static_cast<std::uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  // When final is set, the loop consumes everything, so this equals s.size().
  return i;
}

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  appendJsonChars(out, s, true);
  out.push_back('"');
}

std::string jsonObject1(std::string_view key, std::string_view value) {
  std::string out = "{";
  appendJsonString(out, key);
  out.push_back(':');
  appendJsonString(out, value);
  out.append("}\n");
  return out;
}

}  // namespace tidefold
