// Lexical path rules for "/"-separated paths; nothing here looks at the disk.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tidefold {

// Runs of "/" become one, "." elements go, ".." removes the element before it (and vanishes at the
// start of a rooted path), a trailing "/" goes (except for the root), and "" becomes ".".
std::string cleanPath(std::string_view path);

// Whether path is relative and cleanPath leaves it as it is: joined to a clean path with one "/",
// the result is clean.
bool isCleanRelative(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all-empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elems);

// The text after the last "/".
std::string_view baseName(std::string_view path);

}  // namespace tidefold
