#pragma once

#include <string_view>

#include "http/response_writer.h"

namespace tidefold {

// Sends code, then {"error":msg} and a line feed in one write. Sets no content type: a caller that
// wants one sets it first.
void jsonError(http::ResponseWriter& w, std::string_view msg, int code);

}  // namespace tidefold
