// Which versions get compared, and the diff runner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/constants.h"

namespace tidefold {

// True when the path's extension, lower-cased, is one of the known binary formats.
bool isBinary(std::string_view path);

// A version larger than diffSizeLimit is not compared.
inline bool isTooLarge(std::int64_t size) { return size > diffSizeLimit; }

// Everything `diff -u --text older newer` writes to stdout and stderr, in write order; "" when diff
// cannot be started. Never fails.
std::string runDiff(std::string_view older, std::string_view newer);

}  // namespace tidefold
