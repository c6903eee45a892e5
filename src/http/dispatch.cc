/*
 * Runs a route's handler either in place or as a pool task; anything a handler throws is logged
 * and, unless body bytes were already streamed, replaced by a plain 500. runOnWorker moves the
 * request and pipe into the task, which runs runHandler, unparks the worker, then passes the reply
 * to done.
 */
#include "http/dispatch.h"

#include <exception>
#include <string>
#include <utility>

#include "base/log.h"

namespace tidefold::http {

bool runsOnWorker(const Route& route, const Request& req) {
  // A route without a blocks predicate always runs on the connection's thread.
  return route.blocks && route.blocks(req);
}

bool runHandler(const Route& route, ResponseWriter& w, const Request& req) {
  try {
    route.handler(w, req);
    if (!w.abandoned()) return true;
  } catch (const std::exception& e) {
    logLine("http: handler for " + route.pattern + " failed: " + e.what());
  } catch (...) {
    logLine("http: handler for " + route.pattern + " failed");
  }
  // Handlers report errors as values; this is what escaped them (e.g. bad_alloc).
  if (!w.streamed()) {
    // Headers and status left by the failed handler are dropped before the 500 is built.
    w = ResponseWriter();
    plainError(w, "500 Internal Server Error", 500);
  }
  return false;
}

bool runOnWorker(WorkerPool& pool, const Route& route, Request req, std::shared_ptr<BodyPipe> pipe,
                 HandlerDone done) {
  return pool.submit(
      [&route, req = std::move(req), pipe = std::move(pipe), done = std::move(done)]() mutable {
        ResponseWriter w(pipe.get(), pipe->token());
        const bool ok = runHandler(route, w, req);
        // The handler has returned, so its worker must no longer count as parked while done runs.
        pipe->leaveWorker();
        try {
          done(std::move(w), ok);
        } catch (const std::exception& e) {
          logLine(std::string("http: reply lost: ") + e.what());
        }
      });
}

}  // namespace tidefold::http
