#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/routes.h"
#include "base/constants.h"
#include "base/log.h"
#include "base/roots.h"
#include "history/diff_runner.h"
#include "http/server.h"

namespace {

// The error, stamped, on standard error, then exit status 1.
[[noreturn]] void fatal(const std::string& text) {
  tidefold::logLine(text);
  std::exit(1);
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

}  // namespace

int main() {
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
  if (auto err = server.serve()) fatal(err->message);
  fatal("server stopped");
}
