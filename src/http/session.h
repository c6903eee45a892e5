// One connection's I/O: reads bytes into its Conversation, runs handlers (blocking ones on the
// worker pool) and writes replies. Lives on one io_context thread; a worker only touches the
// session through posts and the body pipe.
#pragma once

#include <atomic>

#include <boost/asio/ip/tcp.hpp>

#include "http/input_budget.h"
#include "http/options.h"
#include "http/router.h"
#include "http/tenants.h"
#include "http/worker_pool.h"

namespace tidefold::http {

// What every session of one server shares.
struct SessionShared {
  const Router& router;
  const ConnectionLimits& limits;
  WorkerPool& pool;
  WorkerPool& waitingPool;       // for Blocking::waitsForSlots routes
  TenantCounts& waitingTenants;  // requests of each tenant on waitingPool
  InputBudget& input;            // input held by all connections beyond their free share
  const std::string& tenantHeader;
  const unsigned retryAfterSeconds;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{
      0};  // sessions alive  // the server is shutting down: blocked producers give up
};

// Starts serving socket; the session keeps itself alive until the connection ends.
void startSession(boost::asio::ip::tcp::socket socket, SessionShared& shared);

}  // namespace tidefold::http
