#include "http/disk_fetch.h"

#include <fcntl.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/constants.h"
#include "base/fd.h"
#include "base/log.h"

namespace tidefold::http {

DiskFetcher::DiskFetcher(unsigned threads, std::size_t maxQueued,
                         std::chrono::milliseconds idleExit, Os& os)
    : os_(os), pool_(threads, idleExit, {}, 0, maxQueued) {}

bool DiskFetcher::fetch(int fd, std::uint64_t offset, std::uint64_t length,
                        std::function<void()> done) {
  auto own = std::make_shared<UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!*own) return false;
  return pool_.submit([this, own, offset, length, done = std::move(done)] {
    // No exception may leave a pool thread; should the read fail, the send reads for itself.
    try {
      // The bytes themselves are not needed: reading them leaves them in the page cache.
      thread_local std::unique_ptr<char[]> block;
      if (!block) block = std::make_unique<char[]>(diskReadBlock);
      for (std::uint64_t at = 0; at < length;) {
        const std::size_t n = std::min<std::uint64_t>(length - at, diskReadBlock);
        const ssize_t got = os_.pread(own->get(), block.get(), n, static_cast<off_t>(offset + at));
        if (got <= 0) break;
        at += static_cast<std::uint64_t>(got);
      }
    } catch (const std::exception& e) {
      logLine(std::string("http: a disk read failed: ") + e.what());
    }
    own->reset();
    try {
      done();
    } catch (const std::exception& e) {
      logLine(std::string("http: a connection lost its disk read: ") + e.what());
    }
  });
}

}  // namespace tidefold::http
