/*
 * Writes the service's two plain replies: a JSON error object with a chosen status, and the static
 * index page that answers any path not under "/api/".
 */
#include "service/replies.h"

#include "base/json.h"
#include "service/static_files.h"

namespace tidefold {

void jsonError(http::ResponseWriter& w, std::string_view msg, int code) {
  w.writeHeader(code);
  w.write(jsonObject1("error", msg));
}

void handleIndex(http::ResponseWriter& w, const http::Request& req) {
  // An unmatched path under "/api/" ends here with a plain 404 rather than the HTML page.
  if (req.path.size() >= 5 && req.path.starts_with("/api/")) {
    http::plainError(w, "404 page not found", 404);
    return;
  }
  const auto page = readStaticFile("index.html");
  if (!page) {
    http::plainError(w, "System Error: index.html missing", 500);
    return;
  }
  w.header().set("Content-Type", "text/html");
  w.writeStatic(*page);
}

}  // namespace tidefold
