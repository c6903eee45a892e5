# Readiness for the service manager: with NOTIFY_SOCKET set, the binary sends READY=1 once the
# port accepts connections, and STOPPING=1 when asked to stop; without it nothing changes (every
# other e2e test runs it so).
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

sock=$TF_TMP/notify.sock
python3 - "$sock" "$TIDEFOLD_BIN" "$TF_TMP" <<'PY' || tf_fail "notifications"
import os, signal, socket, subprocess, sys, time

path, binary, tmp = sys.argv[1:4]
rx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
rx.bind(path)
rx.settimeout(10)
env = dict(os.environ, NOTIFY_SOCKET=path)
with open(tmp + "/notify.err", "w") as err:
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=err)
try:
    msg = rx.recv(4096).decode()
    if "READY=1" not in msg.split("\n"):
        sys.exit("FAIL: first notification %r" % msg)
    # Ready means bound: a connection succeeds at once.
    socket.create_connection(("127.0.0.1", 8080), timeout=2).close()
    print("ok: READY=1 once the port accepts")
    p.send_signal(signal.SIGTERM)
    msg = rx.recv(4096).decode()
    if "STOPPING=1" not in msg.split("\n"):
        sys.exit("FAIL: notification on SIGTERM %r" % msg)
    print("ok: STOPPING=1 on SIGTERM")
    rc = p.wait(15)
    if rc != 0:
        sys.exit("FAIL: exit status %d" % rc)
    print("ok: exit status 0")
finally:
    if p.poll() is None:
        p.kill()
        p.wait()
PY
