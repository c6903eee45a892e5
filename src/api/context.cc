/*
 * Turns the identity header value and a raw file path into a RequestContext. parseUserFile checks
 * and cleans both, parseContext adds the absolute path under mountRootDir/home/uid, and contextOf
 * takes both inputs from a request's header and "file" query parameter.
 */
#include "api/context.h"

#include "base/constants.h"
#include "base/path.h"
#include "base/url.h"

namespace tidefold {

std::string cleanRelativePath(std::string_view rawRelPath) {
  std::string p = cleanPath(rawRelPath);
  // Only one slash and then one backslash are stripped, so a cleaned "/a" becomes "a", making the
  // path relative to the home.
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (!p.empty() && p.front() == '\\') p.erase(0, 1);
  return p;
}

Result<RequestContext> parseContext(const std::string* uid,
                                    std::optional<std::string_view> rawRelPath,
                                    std::string_view mountRootDir) {
  auto ctx = parseUserFile(uid, rawRelPath);
  if (ctx.ok()) {
    RequestContext& c = ctx.value();
    // The absolute path is joined only on success, so a failed result never carries one.
    c.absRealFile = joinPath({mountRootDir, "home", c.uid, c.cleanRelPath});
  }
  return ctx;
}

Result<RequestContext> parseUserFile(const std::string* uid,
                                     std::optional<std::string_view> rawRelPath) {
  if (uid == nullptr || uid->empty()) return Error{"Missing X-QZ-User-ID"};
  if (!rawRelPath || rawRelPath->empty()) return Error{"Missing file parameter"};

  RequestContext ctx;
  ctx.cleanRelPath = cleanRelativePath(*rawRelPath);
  // Any ".." substring is refused, even inside a name such as "a..b".
  if (ctx.cleanRelPath.find("..") != std::string::npos) return Error{"Invalid path"};
  // The user id is checked after the path, so an invalid path is reported before an invalid id.
  if (uid->find('/') != std::string::npos || *uid == "." || *uid == "..") {
    return Error{"Invalid path"};
  }
  ctx.uid = *uid;
  return ctx;
}

Result<RequestContext> contextOf(const http::Request& req, std::string_view mountRootDir) {
  return parseContext(req.headers.find(userHeader), QueryValues(req.rawQuery).first("file"),
                      mountRootDir);
}

}  // namespace tidefold
