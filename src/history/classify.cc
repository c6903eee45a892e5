#include "history/classify.h"

#include <algorithm>
#include <array>
#include <string>

namespace tidefold {
namespace {

constexpr std::array<std::string_view, 37> binExts = {
    ".pdf", ".zip", ".wdq",  ".tar", ".gz",   ".rar",  ".7z",  ".deb", ".rpm", ".apk",
    ".iso", ".img", ".jar",  ".png", ".jpg",  ".jpeg", ".gif", ".bmp", ".ico", ".webp",
    ".exe", ".dll", ".so",   ".bin", ".dat",  ".dmg",  ".mp4", ".mp3", ".wav", ".mov",
    ".avi", ".doc", ".docx", ".xls", ".xlsx", ".ppt",  ".pptx"};

// From the last "." of the final path element to the end; "" when the element has none.
std::string_view extension(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') return {};
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

// The extension under the Unicode simple lower-case mapping, as far as it can matter: every
// member of the set is ASCII, so besides A-Z only the two characters whose lower case is ASCII
// are folded (U+0130 to "i", the Kelvin sign U+212A to "k"). Any other non-ASCII byte keeps the
// extension out of the set: "" is returned.
std::string lowerForMatch(std::string_view ext) {
  std::string out;
  out.reserve(ext.size());
  for (std::size_t i = 0; i < ext.size();) {
    const auto b = static_cast<unsigned char>(ext[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
    } else if (ext.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 2;
    } else if (ext.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 3;
    } else {
      return {};
    }
  }
  return out;
}

}  // namespace

bool isBinary(std::string_view path) {
  const std::string_view ext = extension(path);
  if (ext.empty()) return false;
  const std::string lower = lowerForMatch(ext);
  return std::find(binExts.begin(), binExts.end(), lower) != binExts.end();
}

}  // namespace tidefold
