#include <linux/capability.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/routes.h"
#include "base/constants.h"
#include "base/log.h"
#include "base/roots.h"
#include "base/stop.h"
#include "history/diff_runner.h"
#include "http/server.h"

namespace {

// The error, stamped, on standard error, then exit status 1.
[[noreturn]] void fatal(const std::string& text) {
  tidefold::logLine(text);
  tidefold::liveWrites().close();
  std::exit(1);
}

// Ends the process once no restore is writing. Worker threads may still be busy with reads
// nobody waits for any more, so destructors and exit handlers do not run.
[[noreturn]] void endAfterWrites() {
  tidefold::liveWrites().close();
  std::fflush(stdout);
  std::_Exit(0);
}

// Every connection and every directory of a walk holds a descriptor; the soft limit's usual 1024
// would cut concurrent walks short long before the hard limit.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// glibc gives threads arenas of their own, up to eight per core, and memory freed in one serves
// only its own threads. Our worker threads spend their time in system calls and
// waiting on diff, not in malloc; fewer arenas keep what a burst leaves behind small.
void boundMallocArenas() {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  (void)mallopt(M_ARENA_MAX, static_cast<int>(std::max(2U, cores)));
}

// The unit hands us its capabilities as ambient ones, which diff would inherit. diff only reads
// snapshot copies, so it keeps the right to read and nothing more. Harmless where none are set.
void lowerChildCapabilities() {
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_CHOWN}) {
    (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0);
  }
}

}  // namespace

int main() {
  lowerChildCapabilities();
  boundMallocArenas();
  raiseFileLimit();
  const tidefold::Roots roots;
  tidefold::DiffRunner diffs;
  const tidefold::http::Router router = tidefold::makeRouter(roots, diffs);

  const std::string addr(tidefold::listenAddr);
  std::printf("Tidefold running at http://0.0.0.0%s\n", addr.c_str());
  std::fflush(stdout);

  tidefold::http::Server server(router, tidefold::serverOptions());
  if (auto err = server.listen(addr)) fatal(err->message);
  // The first SIGTERM or SIGINT stops in order; another one ends at once, but never amid a write.
  tidefold::StopSignals signals(
      [&server] {
        tidefold::notifyServiceManager("STOPPING=1");
        server.shutdown(std::chrono::seconds(tidefold::stopGraceSeconds));
      },
      [] { endAfterWrites(); });
  if (auto err = signals.start()) fatal(err->message);
  tidefold::notifyServiceManager("READY=1");
  if (auto err = server.serve()) fatal(err->message);
  endAfterWrites();
}
