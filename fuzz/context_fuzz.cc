// Whatever the query and user id, an accepted context names a path inside that user's home.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  tidefold::http::Request req;
  req.headers.add("X-QZ-User-ID", input.substr(0, split));
  req.rawQuery = split == std::string::npos ? "" : input.substr(split + 1);
  const auto ctx = tidefold::contextOf(req, "/m");
  if (!ctx.ok()) return 0;
  const std::string home = "/m/home/" + ctx.value().uid;
  const std::string& abs = ctx.value().absRealFile;
  if (abs != home && abs.rfind(home + "/", 0) != 0) std::abort();
  return 0;
}
