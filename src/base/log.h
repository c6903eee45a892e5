#pragma once

#include <string_view>

namespace tidefold {

// Writes "YYYY/MM/DD HH:MM:SS text" in local time and a line feed to standard error.
void logLine(std::string_view text);

}  // namespace tidefold
