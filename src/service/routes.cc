/*
 * Builds the route table: the index handler at "/" and the history endpoint run as blocking work.
 * The endpoint captures roots and diffs by reference, so both must outlive the router.
 */
#include "service/routes.h"

#include "api/handlers.h"
#include "service/replies.h"

namespace tidefold {

http::Router makeRouter(const Roots& roots, DiffRunner& diffs) {
  http::Router r;
  r.handle("/", handleIndex);
  r.handle(
      "/api/history",
      [&roots, &diffs](auto& w, const auto& req) { handleHistory(w, req, roots, diffs); },
      http::Blocking::yes);
  return r;
}

}  // namespace tidefold
