/*
 * Stamps text with localtime_r and writes it in one fprintf; %.*s needs no terminating NUL.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>

namespace tidefold {

void logLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(text.size()), text.data());
}

}  // namespace tidefold
