// Where a request's handler runs: on the connection's thread when its route does not block, else
// on a worker of the pool its route names, so blocking work never stalls other connections. No
// exception leaves a handler: what escapes one is logged and, while nothing has reached the
// client, replaced by a plain 500.
#pragma once

#include <functional>
#include <memory>

#include "http/body_pipe.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/worker_pool.h"

namespace tidefold::http {

// Whether req must run on a worker.
bool runsOnWorker(const Route& route, const Request& req);

// Runs the handler on this thread; false when it threw (the reply may be incomplete).
bool runHandler(const Route& route, ResponseWriter& w, const Request& req);

// Runs the handler on a worker of pool, writing a long body into pipe; then, on that worker,
// done(reply, ok). False when no worker could take it: nothing ran.
using HandlerDone = std::function<void(ResponseWriter reply, bool ok)>;
bool runOnWorker(WorkerPool& pool, const Route& route, Request req, std::shared_ptr<BodyPipe> pipe,
                 HandlerDone done);

}  // namespace tidefold::http
