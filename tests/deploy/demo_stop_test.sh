# scripts/demo stops quietly on Ctrl-C: the signal reaches the whole process group, as from a
# terminal, and the demo reports "stopped", not a failure. The shell gets it a moment after the
# service and nginx, as when sudo passes it on: their ending must not pass for a failure. Runs in a network namespace of its own,
# so the demo's ports are private.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for the network namespace"; exit 0; }
if [ -z "${TF_IN_NETNS:-}" ]; then
  TF_IN_NETNS=1 exec unshare -n bash "$0" "$@"
fi
ip link set lo up
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# A shell started in the background ignores SIGINT, and so would the demo: start it with the
# default handling, leading a process group of its own like a terminal's foreground job.
python3 - "$repo/scripts/demo" "$out" <<'PY'
import os, signal, subprocess, sys, time
demo, out = sys.argv[1], sys.argv[2]
with open(out, "w") as log:
    p = subprocess.Popen([demo], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         process_group=0, restore_signals=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 300
    while "Press Ctrl-C" not in open(out).read():
        if p.poll() is not None or time.monotonic() > deadline:
            p.kill()
            sys.exit("FAIL: the demo did not come up:\n" + open(out).read())
        time.sleep(0.2)
    def members():
        for d in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % d) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if d.isdigit() and int(fields[2]) == p.pid and int(d) != p.pid:
                yield int(d)
    for pid in members():
        os.kill(pid, signal.SIGINT)
    time.sleep(0.2)
    os.kill(p.pid, signal.SIGINT)
    try:
        rc = p.wait(30)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        sys.exit("FAIL: the demo did not stop within 30 s")
text = open(out).read()
if "unexpectedly" in text or not text.rstrip().endswith("demo: stopped") or rc != 130:
    sys.exit("FAIL: exit status %d, output:\n%s" % (rc, text))
print("ok: Ctrl-C stops the demo quietly")
PY
