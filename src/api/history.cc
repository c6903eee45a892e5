#include "api/handlers.h"
#include "service/context.h"
#include "service/replies.h"

namespace tidefold {

void handleHistory(http::ResponseWriter& w, const http::Request& req, const Roots& roots) {
  w.header().set("Content-Type", "application/json");
  const auto ctx = parseContext(req, roots.mountRoot);
  if (!ctx.ok()) {
    jsonError(w, ctx.error().message, 400);
    return;
  }
  w.write("[]\n");
}

}  // namespace tidefold
