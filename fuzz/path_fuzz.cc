// Cleaning is idempotent, never leaves "." or empty elements, and a rooted path stays rooted.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/context.h"
#include "base/path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string clean = tidefold::cleanPath(input);
  if (tidefold::cleanPath(clean) != clean) std::abort();
  if (clean.empty()) std::abort();
  if (!input.empty() && input[0] == '/' && clean[0] != '/') std::abort();
  if (clean != "/" && clean.size() > 1 && clean.back() == '/') std::abort();
  if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos) std::abort();
  // A relative path that passed the ".." check can never climb out of the home.
  const std::string rel = tidefold::cleanRelativePath(input);
  if (rel.find("..") == std::string::npos) {
    const std::string abs = tidefold::joinPath({"/m/home/u", rel});
    if (abs != "/m/home/u" && abs.rfind("/m/home/u/", 0) != 0) std::abort();
  }
  return 0;
}
