/*
 * Guesses a body's media type from its leading bytes. detectContentType cuts the input to 512
 * bytes, then tries HTML tag signatures, an XML declaration, the magic-number table, an MP4 ftyp
 * box and RAR headers, in that order, and returns the first match. When nothing matches, one byte
 * that isBinaryByte accepts makes the body octet-stream; otherwise it is plain UTF-8 text. The
 * helpers are pure functions over a string_view and keep no state.
 */
#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace tidefold::http {
namespace {

using u8 = std::uint8_t;

bool isWhitespace(u8 c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
// Control bytes count as binary, except tab, LF, FF, CR and 0x1B.
bool isBinaryByte(u8 c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

u8 byteAt(std::string_view d, std::size_t i) { return static_cast<u8>(d[i]); }

std::size_t skipWhitespace(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && isWhitespace(byteAt(d, i))) ++i;
  return i;
}

// An HTML tag signature: case-insensitive, followed by a space or ">".
bool htmlSig(std::string_view d, std::string_view sig) {
  const std::size_t i = skipWhitespace(d);
  // There must be room for the signature plus one terminator byte. Because i never exceeds
  // d.size(), the subtraction cannot wrap. For "  <p>" and "<P", i is 2, 3 bytes remain and 3 are
  // needed.
  if (d.size() - i < sig.size() + 1) return false;
  for (std::size_t k = 0; k < sig.size(); ++k) {
    u8 c = byteAt(d, i + k);
    // Only the data is upper-cased, so each signature must be written in capitals, as the table's
    // are.
    if (c >= 'a' && c <= 'z') c = static_cast<u8>(c - 'a' + 'A');
    if (c != static_cast<u8>(sig[k])) return false;
  }
  const u8 term = byteAt(d, i + sig.size());
  return term == ' ' || term == '>';
}

// Exact prefix, optionally after leading whitespace.
bool prefix(std::string_view d, std::string_view sig, bool skipWs = false) {
  const std::size_t i = skipWs ? skipWhitespace(d) : 0;
  // substr clamps to the data, so a body shorter than sig yields a shorter view, which fails the
  // comparison instead of reading past the end.
  return d.substr(i).substr(0, sig.size()) == sig;
}

// Prefix with a mask: pattern bytes compare where mask bytes are 0xFF.
bool masked(std::string_view d, std::string_view pat, std::string_view mask) {
  if (d.size() < pat.size()) return false;
  for (std::size_t k = 0; k < pat.size(); ++k) {
    if ((byteAt(d, k) & static_cast<u8>(mask[k])) != static_cast<u8>(pat[k])) return false;
  }
  return true;
}

bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  const std::uint32_t boxSize = (std::uint32_t{byteAt(d, 0)} << 24) |
                                (std::uint32_t{byteAt(d, 1)} << 16) |
                                (std::uint32_t{byteAt(d, 2)} << 8) | std::uint32_t{byteAt(d, 3)};
  // The body is rejected when the box size is larger than the bytes looked at (at most 512) or is
  // not a multiple of 4. A size of 0 passes this check, but then the loop checks no brands.
  if (boxSize % 4 != 0 || d.size() < boxSize) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands sit in 4-byte slots starting at offset 8. For a boxSize of 24, the slots at 8, 16 and
  // 20 are checked, and only their first three bytes must read mp4.
  for (std::size_t st = 8; st + 3 <= boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

using namespace std::string_view_literals;

struct Sig {
  std::string_view pattern;
  std::string_view mask;  // empty: exact prefix
  std::string_view type;
};

// Entries are tried in order and the first match wins. The sv suffix keeps embedded zero bytes, so
// each pattern's size counts them.
const std::array<Sig, 27> kSigs = {{
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    {"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    {"FORM\x00\x00\x00\x00AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    {"OTTO"sv, ""sv, "font/otf"sv},
    {"ttcf"sv, ""sv, "font/collection"sv},
    {"wOFF"sv, ""sv, "font/woff"sv},
    {"wOF2"sv, ""sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"\x00\x61\x73\x6D"sv, ""sv, "application/wasm"sv},
}};

}  // namespace

std::string_view detectContentType(std::string_view data) {
  // Bytes past the first 512 never affect the result. Empty data matches no signature and ends as
  // plain text.
  if (data.size() > 512) data = data.substr(0, 512);

  for (std::string_view tag : kHtmlTags) {
    if (htmlSig(data, tag)) return "text/html; charset=utf-8";
  }
  if (prefix(data, "<?xml", true)) return "text/xml; charset=utf-8";
  for (const Sig& s : kSigs) {
    if (s.mask.empty() ? prefix(data, s.pattern) : masked(data, s.pattern, s.mask)) return s.type;
  }
  if (isMp4(data)) return "video/mp4";
  if (prefix(data, "Rar!\x1A\x07\x00"sv) || prefix(data, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }
  // This is reached only when no signature matched: a single binary byte anywhere in the window
  // decides octet-stream.
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (isBinaryByte(byteAt(data, i))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tidefold::http
