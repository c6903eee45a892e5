#pragma once

#include <optional>
#include <string_view>

namespace tidefold {

// The files compiled into the program; nullopt for a name that is not among them.
std::optional<std::string_view> readStaticFile(std::string_view name);

// The same bytes in a sealed memory file of their own (made on first use, kept while the program
// runs), so a reply can send them with sendfile: the kernel then gives the socket the file's pages
// instead of copying ours. -1 for a name not among them, or when no such file can be made.
int staticFileDescriptor(std::string_view name);

}  // namespace tidefold
