#!/usr/bin/env python3
"""Load and soak client for bench/soak.sh (asyncio, standard library only).

  soak.py tree ROOT EXPECT.json        builds a snapshot tree and live homes below ROOT
                                       (ROOT/data/snapshot, ROOT/mnt/home) and writes what every
                                       reply should hold
  soak.py run EXPECT.json PAGE [opts]  holds --conns keep-alive connections for --seconds, each
                                       asking for the page, histories, downloads (ranges too) and
                                       restores in turn, checks every reply's body, and prints
                                       one JSON summary line; --slow adds the slow clients
  soak.py verify EXPECT.json           every restored live file equals one of its snapshot copies

Every check is of the body, not only the status: the page equals the compiled-in page; a history
reply parses as JSON and lists the expected versions (for files no restore touches, it equals the
reference reply byte for byte); a download equals the version's bytes or the asked range.
"""
import argparse
import asyncio
import json
import os
import random
import socket
import sys
import time
import urllib.parse

LIVE = "Current (Now)"
HOST = "127.0.0.1"
PORT = 8080

# --- the tree ----------------------------------------------------------------------------------

USERS = ["u1", "u2", "u3", "u4", "u5", "u6"]
DEPARTED = ["gone%d" % i for i in range(8)]  # snapshots without a live home: every walk enters
DAYS = ["2024-06-%02d" % d for d in range(1, 9)]
BASE_TIME = 1717200000
# What a restorable live file holds until a restore of it lands.
UNRESTORED = b"the live file before any restore\n"


def text_version(seed, lines, width=60):
    rnd = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "版本", "记录", "<tag>", "a&b", "quote\"", "tab\t"]
    out = []
    for i in range(lines):
        out.append(("%05d " % i + " ".join(rnd.choice(words) for _ in range(width // 6)))[:width])
    return ("\n".join(out) + "\n").encode()


def edit(data, seed, n):
    """data with n lines rewritten."""
    rnd = random.Random(seed)
    lines = data.split(b"\n")
    for _ in range(n):
        i = rnd.randrange(len(lines) - 1)
        lines[i] = b"%05d edited by %d, %d" % (i, seed, rnd.randrange(1 << 30))
    return b"\n".join(lines)


def write(path, data, mtime_ns):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(mtime_ns, mtime_ns))


def plan_versions(copies, live):
    """The names a history lists, newest first: copies sorted by snapshot name, consecutive ones
    with the same time and size dropped, the live file when it differs from the last."""
    copies = sorted(copies, key=lambda c: c["snapshot"].encode())
    kept = []
    for c in copies:
        if kept and (c["mtime"], c["size"]) == (kept[-1]["mtime"], kept[-1]["size"]):
            continue
        kept.append(c)
    names = [c["snapshot"] for c in kept]
    if live and kept and (live["mtime"], live["size"]) != (kept[-1]["mtime"], kept[-1]["size"]):
        names.append(LIVE)
    return names[::-1]


def build_tree(root, expect_path):
    snap = os.path.join(root, "data/snapshot")
    mnt = os.path.join(root, "mnt/home")
    files = []
    for ui, user in enumerate(USERS):
        os.makedirs(os.path.join(mnt, user), exist_ok=True)
        rnd = random.Random(ui)
        specs = []
        # name, versions (list of bytes per day or None for unchanged), live bytes, restorable
        report = [text_version(ui * 100, 300)]
        for d in range(1, len(DAYS)):
            report.append(report[-1] if d % 3 == 2 else edit(report[-1], ui * 100 + d, 6))
        specs.append(("docs/report.txt", report, edit(report[-1], ui * 100 + 99, 2), False))
        notes = [text_version(ui * 100 + 50, 60)]
        for d in range(1, 4):
            notes.append(edit(notes[-1], ui * 100 + 50 + d, 3))
        specs.append(("docs/会议 记录.md", notes, notes[-1], False))
        photo = [bytes(rnd.getrandbits(8) for _ in range(1000)) * 200]
        for d in range(1, 3):
            photo.append(photo[-1][: 1000 * d] + b"\0" * 1000 + photo[-1][1000 * d + 1000 :])
        specs.append(("data/photo.bin", photo, photo[-1], False))
        log = [text_version(ui * 100 + 70, 20000)]  # about 1.2 MB: too large to compare
        log.append(log[-1] + text_version(ui * 100 + 71, 200))
        specs.append(("data/archive.log", log, log[-1] + b"tail\n", False))
        restore = [text_version(ui * 100 + 80 + d, 40 + 30 * d) for d in range(4)]
        specs.append(("docs/restore-me.txt", restore, UNRESTORED, True))
        if user == "u1":
            # A long history (about 1.7 MB of diffs) for the slow clients.
            big = [text_version(900 + d, 700) for d in range(20)]
            specs.append(("logs/rewrite.log", big, big[-1], False))

        for rel, versions, live, restorable in specs:
            copies = []
            for vi, data in enumerate(versions):
                # A version that equals the one before keeps its time too: a copy of the same file.
                if vi > 0 and data == versions[vi - 1]:
                    mtime = copies[-1]["mtime"]
                else:
                    mtime = (BASE_TIME + 86400 * vi) * 10**9 + 123456789
                day = DAYS[vi % len(DAYS)] if len(versions) <= len(DAYS) else "2024-07-%02d" % vi
                kind = "weekly" if vi % 4 == 3 else "daily"
                name = "%s.%s" % (user, day)
                where = "home/" if vi % 5 != 4 else ""  # a few copies at the snapshot's top
                path = os.path.join(snap, kind, name, where + rel)
                write(path, data, mtime)
                copies.append({"snapshot": name, "path": path, "mtime": mtime, "size": len(data)})
            live_path = os.path.join(mnt, user, rel)
            live_mtime = copies[-1]["mtime"] if live == versions[-1] else (BASE_TIME + 9 * 86400) * 10**9
            write(live_path, live, live_mtime)
            files.append({
                "user": user,
                "rel": rel,
                "copies": copies,
                "live": live_path,
                "restorable": restorable,
                "versions": plan_versions(copies, {"mtime": live_mtime, "size": len(live)}),
            })
    # Departed users' homes: a few hundred directories each, and one deep chain.
    for gi, g in enumerate(DEPARTED):
        home = os.path.join(snap, "daily", "%s.%s" % (g, DAYS[0]), "home")
        for a in range(10):
            for b in range(10):
                os.makedirs(os.path.join(home, "p%d" % a, "q%d" % b), exist_ok=True)
        if gi == 0:
            os.makedirs(os.path.join(home, *(["deep"] * 100)), exist_ok=True)
    with open(expect_path, "w") as f:
        json.dump({"files": files}, f)
    print("tree: %d files of %d users, %d copies" % (
        len(files), len(USERS), sum(len(f["copies"]) for f in files)))


# --- HTTP --------------------------------------------------------------------------------------


class Bad(Exception):
    pass


async def read_reply(reader, head_only=False):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1])
    headers = {}
    for line in lines[1:]:
        if line:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
    if head_only or status in (204, 304):
        return status, headers, b""
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = bytearray()
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
        return status, headers, bytes(body)
    if "content-length" in headers:
        return status, headers, await reader.readexactly(int(headers["content-length"]))
    return status, headers, await reader.read()


def q(s):
    return urllib.parse.quote(s, safe="")


class Soak:
    def __init__(self, args, expect, page):
        self.args = args
        self.files = expect["files"]
        self.page = page
        self.rnd = random.Random(args.seed)
        self.data = {}  # path -> bytes
        for f in self.files:
            for c in f["copies"]:
                with open(c["path"], "rb") as fh:
                    self.data[c["path"]] = fh.read()
            if not f["restorable"]:
                with open(f["live"], "rb") as fh:
                    self.data[f["live"]] = fh.read()
        self.reference = {}  # (user, rel) -> history reply of a file no restore touches
        self.lat = {}  # kind -> [seconds]
        self.counts = {}  # kind -> [ok, failed]
        self.failures = []
        self.torn = 0
        self.restored = set()
        self.deadline = 0
        self.open_conns = 0
        self.peak_conns = 0
        self.slow = {}
        self.lag = []

    def fail(self, kind, what):
        self.counts.setdefault(kind, [0, 0])[1] += 1
        if len(self.failures) < 30:
            self.failures.append("%s: %s" % (kind, what))

    def ok(self, kind, seconds):
        self.counts.setdefault(kind, [0, 0])[0] += 1
        self.lat.setdefault(kind, []).append(seconds)

    # One request of each kind: (request bytes, checker(status, headers, body) -> None or raise)

    def req(self, method, target, user=None, extra=(), body=b""):
        lines = ["%s %s HTTP/1.1" % (method, target), "Host: %s:%d" % (HOST, PORT)]
        if user:
            lines.append("X-QZ-User-ID: " + user)
        lines.extend(extra)
        if body:
            lines.append("Content-Type: application/json")
            lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body

    def make_page(self):
        target = self.rnd.choice(["/", "/?file=docs%2Freport.txt", "/index.html"])

        def check(status, headers, body):
            if status != 200 or body != self.page:
                raise Bad("page %d, %d bytes" % (status, len(body)))

        return "page", self.req("GET", target), check

    def make_history(self, f=None):
        # The long history is the slow clients'; the regular ones ask for everyday files.
        f = f or self.rnd.choice([f for f in self.files if f["rel"] != "logs/rewrite.log"])
        target = "/api/history?file=" + q(f["rel"])

        def check(status, headers, body):
            if status != 200:
                raise Bad("history %s %s: status %d" % (f["user"], f["rel"], status))
            try:
                versions = json.loads(body)
            except ValueError as e:
                raise Bad("history %s %s: not JSON (%s)" % (f["user"], f["rel"], e))
            names = [v["snapshot"] for v in versions]
            want = f["versions"]
            if f["restorable"]:
                # The live file changes with every restore: listed or not, the snapshots stay.
                if [n for n in names if n != LIVE] != [n for n in want if n != LIVE]:
                    raise Bad("history %s %s: versions %s" % (f["user"], f["rel"], names))
                return
            if names != want:
                raise Bad("history %s %s: versions %s, want %s" % (f["user"], f["rel"], names, want))
            ref = self.reference.get((f["user"], f["rel"]))
            if ref is None:
                self.reference[(f["user"], f["rel"])] = body
            elif body != ref:
                raise Bad("history %s %s: differs from the first reply" % (f["user"], f["rel"]))

        return "history", self.req("GET", target, f["user"]), check

    def make_download(self):
        f = self.rnd.choice(self.files)
        live = self.rnd.random() < 0.3
        if live:
            name, path = LIVE, f["live"]
        else:
            c = self.rnd.choice(f["copies"])
            name, path = c["snapshot"], c["path"]
        target = "/api/download?file=%s&snapshot=%s" % (q(f["rel"]), q(name))
        extra = []
        want_range = None
        size = None if live and f["restorable"] else len(self.data[path])
        r = self.rnd.random()
        if size and r < 0.5:
            kind = "download-range"
            a = self.rnd.randrange(size)
            b = min(size - 1, a + self.rnd.randrange(1, 70000))
            form = self.rnd.randrange(4)
            if form == 0:
                extra.append("Range: bytes=%d-%d" % (a, b))
                want_range = [(a, b)]
            elif form == 1:
                n = self.rnd.randrange(1, size + 1)
                extra.append("Range: bytes=-%d" % n)
                want_range = [(size - n, size - 1)]
            elif form == 2:
                extra.append("Range: bytes=%d-" % a)
                want_range = [(a, size - 1)]
            else:
                c2 = self.rnd.randrange(size)
                lo, hi = sorted((a, c2))
                if hi - lo < 2 or b >= lo:
                    extra.append("Range: bytes=%d-%d" % (a, b))
                    want_range = [(a, b)]
                else:
                    # Two ranges that neither touch nor overlap: a multipart reply.
                    extra.append("Range: bytes=%d-%d,%d-%d" % (a, b, hi - 1, hi))
                    want_range = [(a, b), (hi - 1, hi)]
        else:
            kind = "download"

        def check(status, headers, body):
            who = "download %s %s %s" % (f["user"], f["rel"], name)
            if size is None:
                # A restore target's live file: restores write it in place, so a download that
                # meets one may read part old, part new bytes.
                if status != 200:
                    raise Bad("%s: status %d" % (who, status))
                if not any(body == self.data[c["path"]] for c in f["copies"]) and \
                        body != b"the live file before any restore\n":
                    self.torn += 1
                return
            data = self.data[path]
            if not want_range:
                if status != 200 or body != data:
                    raise Bad("%s: status %d, %d of %d bytes" % (who, status, len(body), len(data)))
                return
            if status != 206:
                raise Bad("%s %s: status %d" % (who, extra[0], status))
            if len(want_range) == 1:
                a, b = want_range[0]
                cr = headers.get("content-range")
                if cr != "bytes %d-%d/%d" % (a, b, len(data)) or body != data[a : b + 1]:
                    raise Bad("%s %s: got %s, %d bytes" % (who, extra[0], cr, len(body)))
                return
            ctype = headers.get("content-type", "")
            if not ctype.startswith("multipart/byteranges; boundary="):
                raise Bad("%s %s: type %s" % (who, extra[0], ctype))
            boundary = ctype.split("boundary=", 1)[1].encode()
            parts = body.split(b"--" + boundary)
            if parts[0] != b"" or parts[-1] != b"--\r\n" or len(parts) != len(want_range) + 2:
                raise Bad("%s %s: multipart framing" % (who, extra[0]))
            for (a, b), part in zip(want_range, parts[1:-1]):
                phead, _, pdata = part.partition(b"\r\n\r\n")
                if b"Content-Range: bytes %d-%d/%d" % (a, b, len(data)) not in phead or \
                        pdata != data[a : b + 1] + b"\r\n":
                    raise Bad("%s %s: part %d-%d" % (who, extra[0], a, b))

        return kind, self.req("GET", target, f["user"], extra), check

    def make_restore(self):
        f = self.rnd.choice([f for f in self.files if f["restorable"]])
        c = self.rnd.choice(f["copies"])
        body = json.dumps({"target_file": f["rel"], "snapshot_name": c["snapshot"]}).encode()

        def check(status, headers, reply):
            if status != 200 or reply != b'{"status":"success"}\n':
                raise Bad("restore %s %s %s: %d %r" % (f["user"], f["rel"], c["snapshot"], status, reply[:200]))
            self.restored.add(f["live"])

        return "restore", self.req("POST", "/api/restore", f["user"], (), body), check

    def pick(self):
        r = self.rnd.random()
        if r < 0.30:
            return self.make_page()
        if r < 0.42:
            return self.make_history()
        if r < 0.95:
            return self.make_download()
        return self.make_restore()

    # --- regular clients

    async def client(self, i):
        await asyncio.sleep(self.rnd.random() * self.args.ramp)
        reader = writer = None
        while time.monotonic() < self.deadline:
            kind, data, check = self.pick()
            close = self.rnd.random() < 0.03
            if close:
                data = data.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
            t0 = time.monotonic()
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection(HOST, PORT, limit=1 << 22)
                    self.open_conns += 1
                    self.peak_conns = max(self.peak_conns, self.open_conns)
                writer.write(data)
                status, headers, body = await asyncio.wait_for(read_reply(reader), self.args.timeout)
                check(status, headers, body)
                self.ok(kind, time.monotonic() - t0)
            except Bad as e:
                self.fail(kind, str(e))
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError) as e:
                self.fail(kind, "%s after %.1f s: %r" % (data.split(b"\r\n")[0].decode(), time.monotonic() - t0, e))
                close = True
            if close and writer is not None:
                writer.close()
                self.open_conns -= 1
                writer = None
            await asyncio.sleep(self.rnd.uniform(0, 2 * self.args.think))
        if writer is not None:
            writer.close()
            self.open_conns -= 1

    async def monitor_lag(self):
        while time.monotonic() < self.deadline:
            t0 = time.monotonic()
            await asyncio.sleep(0.1)
            self.lag.append(time.monotonic() - t0 - 0.1)

    # --- slow clients

    async def slow_header(self, i):
        """Sends a request header a byte a second until the run ends."""
        st = self.slow.setdefault("header a byte a second", {"clients": 0, "bytes sent": 0, "closed by server": 0})
        st["clients"] += 1
        reader, writer = await asyncio.open_connection(HOST, PORT)
        data = self.req("GET", "/?file=slow%d" % i, "u1", ["X-Padding: " + "x" * 100])
        try:
            for b in data:
                if time.monotonic() >= self.deadline:
                    break
                writer.write(bytes([b]))
                await writer.drain()
                st["bytes sent"] += 1
                await asyncio.sleep(1)
        except OSError:
            st["closed by server"] += 1
        writer.close()

    async def never_read(self, i):
        """Asks for large replies and never reads them."""
        hist = i % 2 == 0
        key = "history reply never read" if hist else "downloads never read"
        st = self.slow.setdefault(key, {"clients": 0})
        st["clients"] += 1
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, (HOST, PORT))
        big = [f for f in self.files if f["rel"] == "logs/rewrite.log"][0]
        if hist:
            data = self.req("GET", "/api/history?file=" + q(big["rel"]), big["user"])
        else:
            f = [f for f in self.files if f["rel"] == "data/archive.log"][0]
            data = self.req("GET", "/api/download?file=%s&snapshot=%s" % (q(f["rel"]), q(LIVE)), f["user"]) * 20
        await asyncio.get_running_loop().sock_sendall(sock, data)
        while time.monotonic() < self.deadline:
            await asyncio.sleep(0.5)
        sock.close()

    async def byte_reader(self, i):
        """Reads a long history reply a byte at a time."""
        st = self.slow.setdefault("history read a byte at a time", {"clients": 0, "bytes read": 0})
        st["clients"] += 1
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        loop = asyncio.get_running_loop()
        await loop.sock_connect(sock, (HOST, PORT))
        big = [f for f in self.files if f["rel"] == "logs/rewrite.log"][0]
        await loop.sock_sendall(sock, self.req("GET", "/api/history?file=" + q(big["rel"]), big["user"]))
        while time.monotonic() < self.deadline:
            try:
                b = await asyncio.wait_for(loop.sock_recv(sock, 1), 1)
            except asyncio.TimeoutError:
                continue
            if not b:
                break
            st["bytes read"] += 1
            await asyncio.sleep(0.02)
        sock.close()

    async def warm(self):
        """The reference history of every file no restore touches, one request at a time."""
        reader, writer = await asyncio.open_connection(HOST, PORT, limit=1 << 22)
        for f in self.files:
            kind, data, check = self.make_history(f)
            writer.write(data)
            status, headers, body = await read_reply(reader)
            check(status, headers, body)
        writer.close()

    async def run(self):
        await self.warm()
        self.deadline = time.monotonic() + self.args.seconds
        tasks = [asyncio.create_task(self.client(i)) for i in range(self.args.conns)]
        tasks.append(asyncio.create_task(self.monitor_lag()))
        if self.args.slow:
            n = self.args.slow
            tasks += [asyncio.create_task(self.slow_header(i)) for i in range(n)]
            tasks += [asyncio.create_task(self.never_read(i)) for i in range(n)]
            tasks += [asyncio.create_task(self.byte_reader(i)) for i in range(n)]
        t0 = time.monotonic()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        for r in results:
            if isinstance(r, BaseException):
                self.failures.append("client task: %r" % r)
        return time.monotonic() - t0


def pct(xs, p):
    if not xs:
        return None
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p / 100 * len(xs)))]


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("tree")
    t.add_argument("root")
    t.add_argument("expect")
    r = sub.add_parser("run")
    r.add_argument("expect")
    r.add_argument("page")
    r.add_argument("--conns", type=int, default=1000)
    r.add_argument("--seconds", type=float, default=60)
    r.add_argument("--think", type=float, default=1.0, help="mean pause between requests, s")
    r.add_argument("--ramp", type=float, default=3.0, help="connections start within this, s")
    r.add_argument("--timeout", type=float, default=30)
    r.add_argument("--slow", type=int, default=0, help="slow clients of each kind")
    r.add_argument("--seed", type=int, default=1)
    v = sub.add_parser("verify")
    v.add_argument("expect")
    a = ap.parse_args()

    if a.cmd == "tree":
        build_tree(a.root, a.expect)
        return 0
    with open(a.expect) as fh:
        expect = json.load(fh)
    if a.cmd == "verify":
        bad = 0
        untouched = 0
        for f in expect["files"]:
            if not f["restorable"]:
                continue
            with open(f["live"], "rb") as fh:
                live = fh.read()
            if live == UNRESTORED:
                untouched += 1  # no restore of it landed (a short run): as it was, which is right
                continue
            copies = []
            for c in f["copies"]:
                with open(c["path"], "rb") as fh:
                    copies.append(fh.read())
            if live not in copies:
                bad += 1
                print("not a snapshot copy: %s (%d bytes)" % (f["live"], len(live)))
        print("restored files: %d checked, %d not equal to a snapshot copy (%d never restored)" % (
            sum(f["restorable"] for f in expect["files"]), bad, untouched))
        return 1 if bad else 0

    with open(a.page, "rb") as fh:
        page = fh.read()
    soak = Soak(a, expect, page)
    elapsed = asyncio.run(soak.run())
    kinds = {}
    for k, (good, failed) in sorted(soak.counts.items()):
        xs = soak.lat.get(k, [])
        kinds[k] = {
            "ok": good,
            "failed": failed,
            "p50_ms": round(pct(xs, 50) * 1e3, 2) if xs else None,
            "p90_ms": round(pct(xs, 90) * 1e3, 2) if xs else None,
            "p99_ms": round(pct(xs, 99) * 1e3, 2) if xs else None,
            "max_ms": round(max(xs) * 1e3, 2) if xs else None,
        }
    print(json.dumps({
        "seconds": round(elapsed, 1),
        "connections": a.conns,
        "peak_open": soak.peak_conns,
        "kinds": kinds,
        "failures": soak.failures,
        "torn_live_downloads": soak.torn,
        "restored_files": len(soak.restored),
        "slow": soak.slow,
        "client_lag_p99_ms": round(pct(soak.lag, 99) * 1e3, 1) if soak.lag else None,
    }))
    return 1 if soak.failures else 0


if __name__ == "__main__":
    sys.exit(main())
