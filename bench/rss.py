#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, makes one GET / on each, then holds them idle.

On SIGUSR1 it makes one more GET / on every held connection, prints how many were answered, and
exits. It also exits on its own after --hold seconds, so it can never outlive a benchmark.
"""
import argparse
import signal
import socket
import sys
import time


def get(sock, host):
    sock.sendall(b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("-n", type=int, default=1000)
    ap.add_argument("--hold", type=float, default=120)
    args = ap.parse_args()

    socks = []
    for _ in range(args.n):
        s = socket.create_connection((args.host, args.port), timeout=10)
        if not get(s, args.host):
            sys.exit("first request on a connection failed")
        socks.append(s)
    print("held %d" % len(socks), flush=True)

    checked = []
    signal.signal(signal.SIGUSR1, lambda *_: checked.append(True))
    deadline = time.monotonic() + args.hold
    while not checked and time.monotonic() < deadline:
        time.sleep(0.05)
    if not checked:
        sys.exit("hold time over")
    ok = 0
    for s in socks:
        try:
            ok += get(s, args.host)
        except OSError:
            pass
    print("reused %d of %d" % (ok, len(socks)), flush=True)


if __name__ == "__main__":
    main()
