// Which versions get compared.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/constants.h"

namespace tidefold {

// True when the path's extension, lower-cased, is one of the known binary formats.
bool isBinary(std::string_view path);

// A version larger than diffSizeLimit is not compared.
inline bool isTooLarge(std::int64_t size) { return size > diffSizeLimit; }

}  // namespace tidefold
