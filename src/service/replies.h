#pragma once

#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace tidefold {

// Sends code, then {"error":msg} and a line feed in one write. Sets no content type: a caller that
// wants one sets it first.
void jsonError(http::ResponseWriter& w, std::string_view msg, int code);

// The page at "/" and every path outside "/api/".
void handleIndex(http::ResponseWriter& w, const http::Request& req);

}  // namespace tidefold
