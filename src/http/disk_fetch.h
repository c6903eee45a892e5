// Reads file bytes into the page cache on threads of its own, so that an I/O thread never waits
// for a disk while its other connections wait for it. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/os.h"
#include "http/worker_pool.h"

namespace tidefold::http {

class DiskFetcher {
 public:
  // threads: reads that run at once (0: none; fetch always refuses); maxQueued: reads that wait
  // for one, beyond which fetch refuses. os must outlive this.
  DiskFetcher(unsigned threads, std::size_t maxQueued, std::chrono::milliseconds idleExit, Os& os);

  // Reads length bytes of fd from offset through a descriptor of its own (the caller may close
  // fd meanwhile), then calls done on the reading thread, however the read went: the send that
  // follows meets any failure again. False when nothing was queued.
  bool fetch(int fd, std::uint64_t offset, std::uint64_t length, std::function<void()> done);

  // The OS it reads through, which also tells what is in memory.
  Os& os() const { return os_; }

 private:
  Os& os_;
  WorkerPool pool_;  // last: joined before os_ goes
};

}  // namespace tidefold::http
