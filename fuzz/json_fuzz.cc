// Our JSON strings are valid UTF-8, never hold a raw "<", ">", "&", U+2028 or U+2029, and parse
// back with a real reader to the input with each byte of invalid UTF-8 replaced by U+FFFD.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0. Decodes the code point and checks its
// value, so it shares no tables with the writer it checks.
std::size_t wellFormedAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// s with each byte outside a well-formed sequence replaced by U+FFFD.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = wellFormedAt(s, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string out;
  tidefold::appendJsonString(out, input);
  check(out.find_first_of("<>&") == std::string::npos);
  check(out.find("\xE2\x80\xA8") == std::string::npos &&
        out.find("\xE2\x80\xA9") == std::string::npos);
  check(replaceInvalid(out) == out);
  const auto parsed = nlohmann::json::parse(out, nullptr, false);
  check(!parsed.is_discarded() && parsed.is_string() &&
        parsed.get<std::string>() == replaceInvalid(input));
  return 0;
}
