#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "http/request.h"

namespace tidefold {

// One request's user and file.
struct RequestContext {
  std::string uid;
  std::string cleanRelPath;
  std::string absRealFile;
};

// Resolves the identity header and the "file" query parameter against mountRootDir. The error
// text is one of "Missing X-QZ-User-ID", "Missing file parameter" or "Invalid path".
Result<RequestContext> parseContext(const http::Request& req, std::string_view mountRootDir);

// The cleaning half of parseContext: lexical cleaning, then one leading "/" and then one leading
// backslash removed.
std::string cleanRelativePath(std::string_view rawRelPath);

}  // namespace tidefold
