// Our JSON strings parse back with a real reader, never hold a raw "<", ">" or "&", and give back
// valid UTF-8 input unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

bool validUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string out;
  tidefold::appendJsonString(out, input);
  if (out.find_first_of("<>&") != std::string::npos) std::abort();
  const auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_string()) std::abort();
  if (validUtf8(input) && parsed.get<std::string>() != input) std::abort();
  return 0;
}
