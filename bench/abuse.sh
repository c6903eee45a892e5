#!/usr/bin/env bash
# Hostile clients against the real binary, each pattern on a fresh server beside a well-behaved
# user ("good", a 5-version history): peak RSS (VmHWM), the most threads and descriptors seen, the
# most memory its diff processes held together, and the good user's history latency during the
# pattern against its latency alone.
#
#   bench/abuse.sh [path/to/tidefold]   (default build/tidefold)
#
# Diff runs are counted through a wrapper put first on the service's PATH. Runs in a private
# mount and network namespace.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

mkdir -p "$TF_TMP/bin"
cat >"$TF_TMP/bin/diff" <<SH
#!/bin/sh
echo run >>"$TF_TMP/diff-runs"
exec /usr/bin/diff "\$@"
SH
chmod +x "$TF_TMP/bin/diff"

TF_BIN="$TIDEFOLD_BIN" TF_TMP="$TF_TMP" python3 - <<'PY'
import os, resource, socket, statistics, subprocess, threading, time

_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
tmp = os.environ["TF_TMP"]
snap = "/pravik/run/data/snapshot"
home = "/pravik/run/mnt/home"

def write(path, text, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.utime(path, (mtime, mtime))

def history(user, name, versions, text_of):
    for v in range(versions):
        write("%s/%s.%03d/home/%s" % (snap, user, v, name), text_of(v), 1600000000 + v)
    write("%s/%s/%s" % (home, user, name), "live\n", 1700000000)

history("good", "g.txt", 5, lambda v: "".join("v%d line %d\n" % (v, l) for l in range(300)))
history("bad", "h.txt", 40, lambda v: "".join("v%d line %d\n" % (v, l) for l in range(3000)))
big = "".join("big line %d\n" % l for l in range(1800000))  # about 20 MiB
small = "".join("small line %d\n" % l for l in range(52000))  # just under 1 MiB: it gets a diff
history("bad", "alt.txt", 6, lambda v: big if v % 2 == 0 else small)

# The same histories for many users, as hard links.
def share(name, users, versions):
    for u in range(users):
        for v in range(versions):
            d = "%s/u%d.%03d/home" % (snap, u, v)
            os.makedirs(d, exist_ok=True)
            os.link("%s/bad.%03d/home/%s" % (snap, v, name), d + "/" + name)
        os.makedirs("%s/u%d" % (home, u), exist_ok=True)
        if not os.path.exists("%s/u%d/%s" % (home, u, name)):
            os.link("%s/bad/%s" % (home, name), "%s/u%d/%s" % (home, u, name))

share("alt.txt", 40, 6)
share("h.txt", 400, 40)
write("%s/bad.000/home/empty.txt" % snap, "", 1600000000)

def request(method, target, user):
    return ("%s %s HTTP/1.1\r\nHost: x\r\nX-QZ-User-ID: %s\r\n\r\n" % (method, target, user)).encode()

def fetch(method, target, user, timeout=60):
    s = socket.create_connection(("127.0.0.1", 8080), timeout=timeout)
    start = time.monotonic()
    s.sendall(request(method, target, user))
    data = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
        if method == "HEAD" and b"\r\n\r\n" in data:
            break
        if data.endswith(b"0\r\n\r\n") or (b"Content-Length" in data and b"\r\n\r\n" in data and
                                           len(data.split(b"\r\n\r\n", 1)[1]) >= int(
                                               data.split(b"Content-Length: ")[1].split(b"\r\n")[0])):
            break
    took = time.monotonic() - start
    s.close()
    return took, data.split(b" ", 2)[1] if data else b"---"

class Service:
    def __init__(self):
        env = dict(os.environ, PATH=tmp + "/bin:" + os.environ["PATH"])
        self.p = subprocess.Popen([os.environ["TF_BIN"]], stdout=subprocess.DEVNULL,
                                  stderr=open(tmp + "/service.err", "a"), env=env)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.exe = os.path.realpath(os.environ["TF_BIN"])
        self.threads = self.fds = self.kids = 0
        self.running = True
        self.sampler = threading.Thread(target=self.sample)
        self.sampler.start()

    def sample(self):
        while self.running:
            try:
                with open("/proc/%d/status" % self.p.pid) as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            self.threads = max(self.threads, int(line.split()[1]))
                self.fds = max(self.fds, len(os.listdir("/proc/%d/fd" % self.p.pid)))
                self.kids = max(self.kids, self.children_mb())
            except OSError:
                pass
            time.sleep(0.1)

    # What the diff processes hold together (their RSS), beside the service's own. A child caught
    # between its start and its exec still shares the service's memory: it is not counted.
    def children_mb(self):
        total = 0
        for tid in os.listdir("/proc/%d/task" % self.p.pid):
            with open("/proc/%d/task/%s/children" % (self.p.pid, tid)) as f:
                for kid in f.read().split():
                    try:
                        if os.readlink("/proc/%s/exe" % kid) == self.exe:
                            continue
                        with open("/proc/%s/status" % kid) as st:
                            for line in st:
                                if line.startswith("VmRSS:"):
                                    total += int(line.split()[1])
                    except OSError:
                        pass
        return total // 1024

    def peak_mb(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) // 1024
        return -1

    def stop(self):
        self.running = False
        self.sampler.join()
        self.p.terminate()
        self.p.wait()

def good_latency(n=5):
    times, refused = [], 0
    for _ in range(n):
        try:
            took, status = fetch("GET", "/api/history?file=g.txt", "good", timeout=30)
        except OSError:
            took, status = 30.0, b"timeout"
        times.append(took)
        refused += status != b"200"
    return statistics.median(times), refused

def runs():
    try:
        with open(tmp + "/diff-runs") as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0

def never_read(n, target, user):
    socks = []
    for i in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", 8080))
        s.sendall(request("GET", target, user % i if "%" in user else user))
        socks.append(s)
    return socks

def huge_heads(n):
    socks = []
    block = b"GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"x" * 1040000
    for _ in range(n):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", 8080))
            s.sendall(block)
        except OSError:
            pass
        socks.append(s)
    return socks

def report(name, svc, alone, during, refused, extra=""):
    print("%-34s peak RSS %5d MB  threads %4d  fds %5d  diffs' RSS %5d MB  good history %6.0f ms"
          " (alone %4.0f ms)  refused %d %s" % (name, svc.peak_mb(), svc.threads, svc.fds, svc.kids,
                                               during * 1000, alone * 1000, refused, extra),
          flush=True)

def pattern(name, start, hold=8):
    svc = Service()
    alone, _ = good_latency()
    held = start()
    time.sleep(hold)
    during, refused = good_latency()
    report(name, svc, alone, during, refused)
    for s in held:
        s.close()
    svc.stop()

pattern("1500 x 1,040,000-byte heads", lambda: huge_heads(1500))
pattern("40 users x alternating 20/1 MiB", lambda: never_read(40, "/api/history?file=alt.txt", "u%d"), 15)
pattern("1 user x 400 40-version histories", lambda: never_read(400, "/api/history?file=h.txt", "bad"))
pattern("400 users x 40-version history", lambda: never_read(400, "/api/history?file=h.txt", "u%d"))

# FIN: 200 clients send a history request and close their side at once.
svc = Service()
open(tmp + "/diff-runs", "w").close()
socks = []
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", 8080))
    s.sendall(request("GET", "/api/history?file=h.txt", "bad"))
    s.shutdown(socket.SHUT_WR)
    socks.append(s)
time.sleep(5)
fin_runs = runs()
for s in socks:
    s.close()
# HEAD of a 40-version history.
open(tmp + "/diff-runs", "w").close()
took, status = fetch("HEAD", "/api/history?file=h.txt", "bad")
time.sleep(1)
head_runs = runs()
zero = statistics.median(fetch("GET", "/api/download?file=empty.txt&snapshot=bad.000", "bad")[0]
                         for _ in range(5))
print("200 x FIN after the request:       %d diff runs (one history: 40)" % fin_runs)
print("HEAD of a 40-version history:      status %s, %d diff runs" % (status.decode(), head_runs))
print("GET of a 0-byte version:           %.1f ms (median of 5)" % (zero * 1000))
print("service peak RSS %d MB, threads %d, fds %d" % (svc.peak_mb(), svc.threads, svc.fds))
svc.stop()

# Another program holds flock -x on a live file for 15 s; 32 restores of it; the good user's
# snapshot downloads meanwhile.
svc = Service()
write("%s/bad/locked.txt" % home, "live\n", 1700000000)
write("%s/bad.000/home/locked.txt" % snap, "snapshot\n", 1600000000)
holder = subprocess.Popen(["flock", "-x", "%s/bad/locked.txt" % home, "-c", "sleep 15"])
time.sleep(0.3)
body = b'{"target_file":"locked.txt","snapshot_name":"bad.000"}'
statuses = []
def restore():
    s = socket.create_connection(("127.0.0.1", 8080), timeout=20)
    s.sendall(b"POST /api/restore HTTP/1.1\r\nHost: x\r\nX-QZ-User-ID: bad\r\n"
              b"Content-Length: %d\r\n\r\n" % len(body) + body)
    try:
        statuses.append(s.recv(4096).split(b" ", 2)[1].decode())
    except (OSError, IndexError):
        statuses.append("none")
    s.close()
threads = [threading.Thread(target=restore) for _ in range(32)]
for t in threads:
    t.start()
time.sleep(0.5)
downloads = [fetch("GET", "/api/download?file=g.txt&snapshot=good.001", "good") for _ in range(30)]
for t in threads:
    t.join()
holder.wait()
print("32 restores of a locked file:      statuses %s; good downloads median %.1f ms, %d failed;"
      " file %s" % (" ".join("%s x%d" % (c, statuses.count(c)) for c in sorted(set(statuses))),
                    statistics.median(d[0] for d in downloads) * 1000,
                    sum(d[1] != b"200" for d in downloads),
                    open("%s/bad/locked.txt" % home).read().strip()))
svc.stop()
PY
