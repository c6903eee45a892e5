/*
 * Serves the page for every path outside "/api/"; an unknown API path gets a plain 404.
 */
#include "api/handlers.h"
#include "api/static_files.h"

namespace tidefold {

void handleIndex(http::ResponseWriter& w, const http::Request& req) {
  if (req.path.size() >= 5 && req.path.starts_with("/api/")) {
    http::plainError(w, "404 page not found", 404);
    return;
  }
  // If the page cannot be read, the reply is a 500.
  const auto page = readStaticFile("index.html");
  if (!page) {
    http::plainError(w, "System Error: index.html missing", 500);
    return;
  }
  w.header().set("Content-Type", "text/html");
  w.writeStatic(*page, staticFileDescriptor("index.html"));
}

}  // namespace tidefold
