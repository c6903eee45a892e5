#pragma once

#include <optional>
#include <string_view>

namespace tidefold {

// The files compiled into the program; nullopt for a name that is not among them.
std::optional<std::string_view> readStaticFile(std::string_view name);

}  // namespace tidefold
