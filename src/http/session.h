// One connection's I/O: reads bytes into its Conversation, runs handlers (blocking ones on the
// worker pool) and writes replies. Lives on one io_context thread; a worker only touches the
// session through posts and the body pipe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include "http/disk_fetch.h"
#include "http/input_budget.h"
#include "http/options.h"
#include "http/router.h"
#include "http/tenants.h"
#include "http/worker_pool.h"

namespace tidefold::http {

// The open connections, so that a server that stops can close the idle ones and wait for the
// others to finish. Shared with every session, which outlives the server's own state at exit.
class Connections {
 public:
  class Member {
   public:
    virtual ~Member() = default;
    // Ends the connection now if it waits for a request; else after its reply.
    virtual void closeWhenIdle() = 0;
  };
  void add(const std::shared_ptr<Member>& m);
  void remove(const Member* m);
  void closeIdle();
  bool empty();

 private:
  std::mutex mu_;
  std::unordered_map<const Member*, std::weak_ptr<Member>> members_;
};

// What every session of one server shares.
struct SessionShared {
  const Router& router;
  const ConnectionLimits& limits;
  WorkerPool& pool;
  WorkerPool& waitingPool;       // for Blocking::waitsForSlots routes
  TenantCounts& waitingTenants;  // requests of each tenant on waitingPool
  DiskFetcher& disk;             // reads file bytes that are not in memory
  InputBudget& input;            // input held by all connections beyond their free share
  const std::string& tenantHeader;
  const unsigned retryAfterSeconds;
  std::atomic<bool> stopping{false};  // the server is shutting down: blocked producers give up
  std::atomic<bool> draining{false};  // no new requests: each connection ends after its reply
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
  std::atomic<std::size_t> liveSessions{0};  // each holds a socket: counted against descriptors
};

// Starts serving socket; the session keeps itself alive until the connection ends.
void startSession(boost::asio::ip::tcp::socket socket, SessionShared& shared);

}  // namespace tidefold::http
