#pragma once

#include <optional>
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

// Resolves a user id (the identity header's first value, null when absent) and a file path
// relative to that user's home against mountRootDir. The error text is one of "Missing
// X-QZ-User-ID", "Missing file parameter" or "Invalid path".
Result<RequestContext> parseContext(const std::string* uid,
                                    std::optional<std::string_view> rawRelPath,
                                    std::string_view mountRootDir);

// parseContext without absRealFile, for a handler that reaches the file by another way.
Result<RequestContext> parseUserFile(const std::string* uid,
                                     std::optional<std::string_view> rawRelPath);

// parseContext for a request that names its file in the "file" query parameter.
Result<RequestContext> contextOf(const http::Request& req, std::string_view mountRootDir);

// The cleaning half of parseContext: lexical cleaning, then one leading "/" and then one leading
// backslash removed.
std::string cleanRelativePath(std::string_view rawRelPath);

}  // namespace tidefold
