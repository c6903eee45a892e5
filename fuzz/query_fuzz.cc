// Query decoding never crashes, looking up one value agrees with decoding the whole query,
// and every value survives an encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const tidefold::QueryValues q(input);
  // Looking up one value finds what decoding the whole query finds.
  const auto first = q.first("file");
  const auto one = tidefold::queryValue(input, "file");
  if (first.has_value() != one.has_value() || (one && *one != *first)) std::abort();
  const tidefold::QueryValues round("file=" + tidefold::queryEscape(input));
  const auto back = round.first("file");
  if (!back || *back != input) std::abort();
  (void)tidefold::unescape(input, false);
  return 0;
}
