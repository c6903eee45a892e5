#!/usr/bin/env python3
"""Generates a synthetic snapshot tree for bench/walk.sh.

Layout (below OUT):
  snap/{daily,weekly}/2024/gA/gB/            grouping levels (no dots, no owner)
      u<K>.2024-<N>/home/...                 bulk: snapshots of users u0..u<users-1>
      alice.2024-<N>/home/docs/report.txt    the requesting user's few snapshots
  mnt-alone/home/alice                       live homes: only alice (the walk must enter the bulk)
  mnt-all/home/{alice,u0,u1,...}             live homes for every bulk user (the bulk is skipped)

Each bulk snapshot holds a home of `fanout` top directories (one in ten named "proj.v<i>", so the
ownership rule has dotted names to look at), each with `fanout` subdirectories of two leaf
directories; every directory holds `files` empty files. Defaults give about 150,000 directories and
1.5 million entries.
"""
import argparse
import os
import sys


def mkfiles(d, n):
    for i in range(n):
        os.close(os.open(os.path.join(d, "file%d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o644))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--snapshots", type=int, default=484, help="bulk snapshot directories")
    ap.add_argument("--users", type=int, default=50)
    ap.add_argument("--fanout", type=int, default=10)
    ap.add_argument("--files", type=int, default=9)
    ap.add_argument("--own", type=int, default=5, help="the requesting user's snapshots")
    a = ap.parse_args()

    snap = os.path.join(a.out, "snap")
    leaves = []
    for kind in ("daily", "weekly"):
        for ga in range(4):
            for gb in range(4):
                d = os.path.join(snap, kind, "2024", "g%d" % ga, "g%d" % gb)
                os.makedirs(d)
                leaves.append(d)

    dirs = files = 0
    for s in range(a.snapshots):
        leaf = leaves[s % len(leaves)]
        user = "u%d" % (s % a.users)
        home = os.path.join(leaf, "%s.2024-%04d" % (user, s), "home")
        os.makedirs(home)
        dirs += 2
        mkfiles(home, a.files)
        files += a.files
        for i in range(a.fanout):
            top = os.path.join(home, ("proj.v%d" % i) if i == 0 else ("dir%d" % i))
            os.mkdir(top)
            mkfiles(top, a.files)
            for j in range(a.fanout):
                sub = os.path.join(top, "sub%d" % j)
                os.mkdir(sub)
                mkfiles(sub, a.files)
                for k in range(2):
                    leafdir = os.path.join(sub, "leaf%d" % k)
                    os.mkdir(leafdir)
                    mkfiles(leafdir, a.files)
            dirs += 1 + a.fanout * 3
            files += a.files * (1 + a.fanout * 3)

    for n in range(a.own):
        leaf = leaves[(n * 7) % len(leaves)]
        docs = os.path.join(leaf, "alice.2024-%04d" % n, "home", "docs")
        os.makedirs(docs)
        with open(os.path.join(docs, "report.txt"), "w") as f:
            f.write("version %d\n" % n)
        dirs += 3
        files += 1

    for mnt, users in (("mnt-alone", []), ("mnt-all", ["u%d" % u for u in range(a.users)])):
        for u in ["alice"] + users:
            os.makedirs(os.path.join(a.out, mnt, "home", u))

    print("generated %s: %d directories, %d files, %d entries" % (a.out, dirs, files, dirs + files))


if __name__ == "__main__":
    sys.exit(main())
