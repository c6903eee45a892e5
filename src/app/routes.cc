#include "app/routes.h"

#include "api/handlers.h"
#include "api/replies.h"
#include "base/constants.h"

namespace tidefold {

http::Router makeRouter(const Roots& roots, DiffRunner& diffs) {
  http::Router r;
  r.handle("/", handleIndex);
  r.handle(
      "/api/history",
      [&roots, &diffs](auto& w, const auto& req) { handleHistory(w, req, roots, diffs); },
      http::Blocking::waitsForSlots);
  // The live version needs no walk: one open and one status, cheap enough for the I/O thread.
  r.handle(
      "/api/download", [&roots](auto& w, const auto& req) { handleDownload(w, req, roots); },
      [](const http::Request& req) { return !downloadsLiveVersion(req); });
  // A restore may wait for another holder of the file's lock: never on the threads downloads need.
  r.handle(
      "/api/restore", [&roots](auto& w, const auto& req) { handleRestore(w, req, roots); },
      http::Blocking::waitsForSlots, restoreBodyLimit, http::HalfClose::waits);
  // The page reads these endpoints' errors as JSON, the service's own refusals included.
  r.answerRefusalsWith("/api/history", [](auto& w, std::string_view msg, int code) {
    w.header().set("Content-Type", "application/json");
    jsonError(w, msg, code);
  });
  r.answerRefusalsWith("/api/restore", jsonError);
  return r;
}

http::ServerOptions serverOptions() {
  http::ServerOptions o;
  o.handlerThreads = maxHandlerThreads;
  o.waitingHandlerThreads = maxWaitingHandlerThreads;
  o.parkedHandlers = maxParkedHandlers;
  o.workerIdleExit = workerIdleExit;
  o.maxQueuedTasks = maxQueuedTasks;
  o.diskThreads = diskReadThreads;
  o.tenantHeader = std::string(userHeader);
  o.waitingPerTenant = maxHistoriesPerUser;
  o.retryAfterSeconds = busyRetryAfterSeconds;
  o.descriptorReserve = descriptorReserve;
  o.connection.maxHeaderBytes = maxHeaderBytes;
  o.connection.maxBufferedInput = maxBufferedInput;
  o.connection.freeInput = freeInputBytes;
  o.sharedInput = sharedInputBytes;
  o.connection.streamWindow = streamWindow;
  o.connection.maxDrainBytes = maxDrainBytes;
  o.connection.drainTime = drainTime;
  o.connection.requestTimeout = requestTimeout;
  o.connection.sendStall = replySendStall;
  return o;
}

}  // namespace tidefold
