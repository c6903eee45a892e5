// What the composition root decides for the HTTP layer: how many threads do blocking work and what
// one connection may hold. The layer has no values of its own for these.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tidefold {
class Os;
}

namespace tidefold::http {

// Ceilings of one connection.
struct ConnectionLimits {
  std::size_t maxHeaderBytes = 0;    // a larger request header block gets 431
  std::size_t maxBufferedInput = 0;  // unparsed input held before reading pauses
  // Input one connection holds without drawing on the shared budget (ServerOptions::sharedInput).
  std::size_t freeInput = 0;
  std::size_t streamWindow = 0;   // unsent streamed bytes held before the producer waits
  std::size_t maxDrainBytes = 0;  // input read and dropped after the last reply
  std::chrono::milliseconds drainTime{0};
  // A request (head and body) not whole this long after its first byte gets 408 and a close (0:
  // no limit).
  std::chrono::milliseconds requestTimeout{0};
  // A reply the socket takes no byte of for this long is cut, and its work stopped as for a
  // client that left (0: no limit).
  std::chrono::milliseconds sendStall{0};
};

struct ServerOptions {
  unsigned ioThreads = 0;  // 0: one per core
  // Worker threads for Blocking::yes routes and, apart from them, for Blocking::waitsForSlots
  // routes; parkedHandlers more may wait for slow clients beside each.
  unsigned handlerThreads = 0;
  unsigned waitingHandlerThreads = 0;
  unsigned parkedHandlers = 0;
  // Tasks waiting for a thread in each pool; beyond it new work gets 503 (0: no bound).
  std::size_t maxQueuedTasks = 0;
  // Requests of one tenant (named by tenantHeader) on the Blocking::waitsForSlots threads,
  // running, parked or queued; beyond it the tenant gets 503 (0: no bound).
  std::string tenantHeader;
  unsigned waitingPerTenant = 0;
  // Descriptors kept free for the walks, opens and diff children of requests in flight: accepting
  // pauses while connections would leave fewer (at most half of what the process's limit leaves
  // beyond the descriptors open when it starts listening).
  std::size_t descriptorReserve = 0;
  // What a 503 for a full pool or a busy tenant tells the client to wait before trying again.
  unsigned retryAfterSeconds = 1;
  std::chrono::milliseconds workerIdleExit{0};
  // Threads that read file bytes not in memory for the connections, and the OS they read through
  // (null: the kernel). With none, such bytes are sent from the I/O thread, which waits for them.
  unsigned diskThreads = 0;
  Os* disk = nullptr;
  ConnectionLimits connection;
  // Input held beyond their free allowance by all connections together; a connection whose
  // unfinished request head cannot get more gets 431 (0: no bound).
  std::size_t sharedInput = 0;
};

}  // namespace tidefold::http
