/* Baseline for the history benchmark: the bare cost of the same `diff -u --text` runs, one after
 * another, each started with posix_spawnp, its stdout and stderr read from one pipe and dropped.
 *
 *   anchor_diffloop PAIRS_FILE [ROUNDS]
 *
 * PAIRS_FILE holds one comparison per line, "older<TAB>newer". Prints per-diff wall and CPU
 * (this process and its children), means over the rounds. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double cpuOf(int who) {
  struct rusage ru;
  getrusage(who, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static void runDiff(char* older, char* newer) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  char* argv[] = {"diff", "-u", "--text", older, newer, NULL};
  pid_t pid;
  if (posix_spawnp(&pid, "diff", &fa, NULL, argv, environ) != 0) exit(1);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  static char buf[65536];
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  close(fds[0]);
  waitpid(pid, NULL, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PAIRS_FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  FILE* f = fopen(argv[1], "r");
  if (!f) return 1;
  char* olds[4096];
  char* news[4096];
  int n = 0;
  char line[8192];
  while (n < 4096 && fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = 0;
    char* tab = strchr(line, '\t');
    if (!tab) continue;
    *tab = 0;
    olds[n] = strdup(line);
    news[n] = strdup(tab + 1);
    n++;
  }
  fclose(f);
  if (n == 0) return 1;

  double wall = 0, self = 0, kids = 0;
  for (int r = 0; r < rounds; r++) {
    double w0 = now(), s0 = cpuOf(RUSAGE_SELF), k0 = cpuOf(RUSAGE_CHILDREN);
    for (int i = 0; i < n; i++) runDiff(olds[i], news[i]);
    wall += now() - w0;
    self += cpuOf(RUSAGE_SELF) - s0;
    kids += cpuOf(RUSAGE_CHILDREN) - k0;
  }
  /* Means over the rounds, as the benchmark reports its own. */
  double per = 1e6 / ((double)rounds * n);
  printf(
      "diffs %d  wall_total_ms %.1f  wall_per_diff_us %.0f  cpu_per_diff_us %.0f"
      "  (self %.0f, children %.0f)\n",
      n, wall / rounds * 1e3, wall * per, (self + kids) * per, self * per, kids * per);
  return 0;
}
