// One history request over 200 distinct text versions (~50 KB each), end to end through the
// handler: snapshot walk, one diff process per version, JSON reply. Reports wall time and CPU per
// version (this process and its diff children). Writes the comparisons it makes to
// <tree>/pairs.txt so that anchors/diffloop.c can time the same runs bare.
//
//   versions_bench [--keep] [--versions=N] [--slots=N] [--held-fds=N]   (default 200 versions,
//   one diff slot per core; tree below $TMPDIR or /tmp; --keep leaves it and prints its path;
//   --held-fds holds N more descriptors open meanwhile, as a service holds its connections)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "api/handlers.h"
#include "history/diff_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace tidefold;

int gVersions = 200;          // --versions; the scaling runs vary it
unsigned gSlots = 0;          // --slots; 1 runs the diffs one after another, as the loop does
constexpr int kLines = 1000;  // ~50 bytes each

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Tree {
  std::string root;
  Roots roots;

  Tree() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tf-versions-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    roots.mountRoot = root + "/mnt";
    roots.snapshotRoot = root + "/snap";
    fs::create_directories(roots.mountRoot + "/home/u1");

    std::vector<std::string> lines(kLines);
    for (int i = 0; i < kLines; ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04d the quick brown fox jumps over the lazy dog %04d\n", i,
                    i * 7 % 10000);
      lines[i] = buf;
    }
    std::ofstream pairs(root + "/pairs.txt");
    std::string prev = "/dev/null";
    for (int v = 0; v < gVersions; ++v) {
      // Each version edits three lines spread over the file.
      for (int k = 0; k < 3; ++k) {
        const int at = (v * 37 + k * 331) % kLines;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d edited in version %03d, part %d of the change\n", at,
                      v, k);
        lines[at] = buf;
      }
      char name[32];
      std::snprintf(name, sizeof name, "u1.%03d", v);
      const std::string path = roots.snapshotRoot + "/" + name + "/home/doc.txt";
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream out(path, std::ios::binary);
      for (const auto& l : lines) out << l;
      out.close();
      pairs << prev << '\t' << path << '\n';
      prev = path;
    }
    // The live file equals the last copy: exactly gVersions versions.
    fs::copy_file(prev, roots.mountRoot + "/home/u1/doc.txt", fs::copy_options::copy_symlinks);
    fs::last_write_time(roots.mountRoot + "/home/u1/doc.txt", fs::last_write_time(prev));
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_HistoryRequest(benchmark::State& state) {
  Tree& t = tree();
  http::Request req;
  req.method = "GET";
  req.rawQuery = "file=doc.txt";
  req.headers.set("X-QZ-User-ID", "u1");
  DiffRunnerOptions options;
  options.slots = gSlots;
  DiffRunner runner(options);
  double self = 0;
  double kids = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const double s0 = cpuSeconds(RUSAGE_SELF);
    const double k0 = cpuSeconds(RUSAGE_CHILDREN);
    http::ResponseWriter w;
    handleHistory(w, req, t.roots, runner);
    self += cpuSeconds(RUSAGE_SELF) - s0;
    kids += cpuSeconds(RUSAGE_CHILDREN) - k0;
    bytes = w.body().size();
    if (w.status() != 200) state.SkipWithError("history request failed");
  }
  const double per = 1e6 / static_cast<double>(state.iterations()) / gVersions;
  state.counters["cpu_per_version_us"] = (self + kids) * per;
  state.counters["self_us"] = self * per;
  state.counters["children_us"] = kids * per;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoryRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  int held = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") keep = true;
    if (arg.rfind("--versions=", 0) == 0) {
      gVersions = std::atoi(arg.c_str() + 11);
      if (gVersions < 1 || gVersions > 999) {
        std::fprintf(stderr, "--versions takes 1 to 999\n");
        return 2;
      }
    }
    if (arg.rfind("--slots=", 0) == 0) gSlots = static_cast<unsigned>(std::atoi(arg.c_str() + 8));
    if (arg.rfind("--held-fds=", 0) == 0) held = std::atoi(arg.c_str() + 11);
  }
  if (held > 0) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    for (int i = 0; i < held; ++i) {
      if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) {
        std::fprintf(stderr, "cannot hold %d descriptors\n", held);
        return 2;
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (keep) {
    std::printf("tree: %s\n", tree().root.c_str());
  } else {
    fs::remove_all(tree().root);
  }
  return 0;
}
