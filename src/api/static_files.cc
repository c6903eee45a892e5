#include "api/static_files.h"

// The page is linked in as raw bytes; TIDEFOLD_INDEX_HTML is its absolute path (set by the build).
asm(".section .rodata\n"
    ".global tidefold_index_html_begin\n"
    "tidefold_index_html_begin:\n"
    ".incbin \"" TIDEFOLD_INDEX_HTML
    "\"\n"
    ".global tidefold_index_html_end\n"
    "tidefold_index_html_end:\n"
    ".previous\n");

extern "C" const char tidefold_index_html_begin[];
extern "C" const char tidefold_index_html_end[];

namespace tidefold {

std::optional<std::string_view> readStaticFile(std::string_view name) {
  if (name != "index.html") return std::nullopt;
  return std::string_view(
      tidefold_index_html_begin,
      static_cast<std::size_t>(tidefold_index_html_end - tidefold_index_html_begin));
}

}  // namespace tidefold
