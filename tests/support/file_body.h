// Reading back a file body that a handler handed to the writer as spans of a descriptor.
#pragma once

#include <string>

#include "http/response_writer.h"

namespace tidefold::test {

// The bytes the server would send for w's file body: each span's prefix and file bytes, then the
// suffix. Fails the current test when the file is shorter than a span says.
std::string fileBody(const http::ResponseWriter& w);

}  // namespace tidefold::test
