// Query decoding never crashes, and every value survives an encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const tidefold::QueryValues q(input);
  (void)q.first("file");
  const tidefold::QueryValues round("file=" + tidefold::queryEscape(input));
  const auto back = round.first("file");
  if (!back || *back != input) std::abort();
  (void)tidefold::unescape(input, false);
  return 0;
}
