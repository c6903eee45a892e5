#pragma once

#include <string_view>

namespace tidefold::http {

// The content type of a body by the WHATWG MIME sniffing rules, looking at its first 512 bytes.
std::string_view detectContentType(std::string_view data);

}  // namespace tidefold::http
