/* Anchor for the snapshot walk: the least a walker must do to see every directory of a tree.
 * openat + getdents64 with d_type, one close per directory, no stat, no sorting, no path strings.
 * Usage: anchor_walk ROOT [RUNS]. Prints one line per run: wall ms, directories, entries, CPU ms
 * (user + system time of the process during the run). */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define BUF (32 * 1024)
#define MAXDEPTH 4096

struct rec {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

static char* bufs[MAXDEPTH];
static long ndirs, nentries;

static void walk(int fd, int depth) {
  if (depth >= MAXDEPTH) return;
  if (!bufs[depth]) bufs[depth] = malloc(BUF);
  char* buf = bufs[depth];
  ndirs++;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, BUF);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct rec* d = (struct rec*)(buf + off);
      off += d->reclen;
      if (d->name[0] == '.' && (d->name[1] == 0 || (d->name[1] == '.' && d->name[2] == 0)))
        continue;
      nentries++;
      if (d->type != DT_DIR) continue;
      int c = openat(fd, d->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (c < 0) continue;
      walk(c, depth + 1);
      close(c);
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ROOT [RUNS]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? atoi(argv[2]) : 1;
  for (int r = 0; r < runs; r++) {
    struct timespec a, b, ca, cb;
    clock_gettime(CLOCK_MONOTONIC, &a);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ca);
    ndirs = nentries = 0;
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      perror(argv[1]);
      return 1;
    }
    walk(fd, 0);
    close(fd);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cb);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    double cpu = (cb.tv_sec - ca.tv_sec) * 1e3 + (cb.tv_nsec - ca.tv_nsec) / 1e6;
    printf("%.3f %ld %ld %.3f\n", ms, ndirs, nentries, cpu);
  }
  return 0;
}
