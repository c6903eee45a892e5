// JSON output. Written by hand because replies must match an exact escaping: HTML-sensitive
// characters and U+2028/U+2029 escaped, each byte of invalid UTF-8 turned into \ufffd, all other
// non-ASCII written raw. Reading JSON is left to a library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tidefold {

// Appends s as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view s);
// The same escaping without the quotes, for a string that arrives in pieces: unless final, the
// last bytes may be left when how they are written depends on bytes still to come. Returns how
// many bytes of s were written; the rest go in front of the next piece.
std::size_t appendJsonChars(std::string& out, std::string_view s, bool final);

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlongs, no surrogates,
// nothing past U+10FFFF), or 0.
std::size_t utf8Length(std::string_view s, std::size_t i);

// {"<key>":"<value>"} followed by a line feed.
std::string jsonObject1(std::string_view key, std::string_view value);

}  // namespace tidefold
