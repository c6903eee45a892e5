// Times scanSnapshots over a tree made by bench/gen_tree.py (driven by bench/walk.sh).
// Usage: walk_bench SNAPSHOT_ROOT MOUNT_ROOT UID REL_PATH [RUNS]
// Prints one line per run: wall ms, the number of records found, CPU ms (user + system).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "history/snapshots.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s SNAPSHOT_ROOT MOUNT_ROOT UID REL_PATH [RUNS]\n", argv[0]);
    return 2;
  }
  const tidefold::Roots roots{argv[2], argv[1]};
  const int runs = argc > 5 ? std::atoi(argv[5]) : 1;
  const auto cpuMs = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuMs();
    auto found = tidefold::scanSnapshots(roots, argv[3], argv[4]);
    benchmark::DoNotOptimize(found);
    const double c1 = cpuMs();
    const auto t1 = std::chrono::steady_clock::now();
    std::printf("%.3f %zu %.3f\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
                found.ok() ? found.value().size() : 0, c1 - c0);
  }
  return 0;
}
