#include "api/static_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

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

namespace {

// bytes in a memory file that can no longer change, or none.
UniqueFd sealedMemoryFile(std::string_view bytes) {
  UniqueFd fd(::memfd_create("static", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return {};
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n =
        ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return {};
  }
  return fd;
}

}  // namespace

int staticFileDescriptor(std::string_view name) {
  // The page is the one compiled-in file; another would need a memory file of its own.
  if (name != "index.html") return -1;
  static const UniqueFd page = sealedMemoryFile(*readStaticFile(name));
  return page.get();
}

std::optional<std::string_view> readStaticFile(std::string_view name) {
  if (name != "index.html") return std::nullopt;
  return std::string_view(
      tidefold_index_html_begin,
      static_cast<std::size_t>(tidefold_index_html_end - tidefold_index_html_begin));
}

}  // namespace tidefold
