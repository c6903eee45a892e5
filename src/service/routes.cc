#include "service/routes.h"

#include "api/handlers.h"
#include "service/replies.h"

namespace tidefold {

http::Router makeRouter(const Roots& roots) {
  http::Router r;
  r.handle("/", handleIndex);
  r.handle(
      "/api/history", [&roots](auto& w, const auto& req) { handleHistory(w, req, roots); },
      http::Blocking::yes);
  return r;
}

}  // namespace tidefold
