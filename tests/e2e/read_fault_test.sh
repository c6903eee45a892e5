# A snapshot copy whose reads fail part way (an I/O error, made here by a preloaded shim that
# fails every read past 64 KiB, or 9 MiB, of a file whose name holds "fail-midway"), through the real binary:
# a restore from it, staged in memory or spilled to disk, fails with a 500 naming the read and
# leaves the live file byte for byte as it was; a history shows diff's complaint; the process keeps
# serving and other restores succeed.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

home=/pravik/run/mnt/home/u1
snap=/pravik/run/data/snapshot/u1.1/home
mkdir -p "$home/docs" "$snap/docs"

cat >"$TF_TMP/shim.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int failing(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  // The large copy fails only once it has been spilled out of memory.
  const off_t from = strstr(path, "fail-midway-big") != NULL ? 9 << 20 : 65536;
  return strstr(path, "fail-midway") != NULL && lseek(fd, 0, SEEK_CUR) >= from;
}

ssize_t read(int fd, void* buf, size_t count) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count);
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
  (void)buflen;
  return read(fd, buf, count);
}
C
cc -shared -fPIC -O2 -o "$TF_TMP/shim.so" "$TF_TMP/shim.c" -ldl || tf_fail "cannot build the shim"

# Staged in memory, and large enough to be spilled to a temporary file.
for f in fail-midway.txt fail-midway-big.bin; do
  raw=150000 # text of about 200 KB, and of about 10 MiB below
  [ "$f" == fail-midway-big.bin ] && raw=$((7680 * 1024))
  head -c "$raw" /dev/urandom | base64 -w 76 >"$snap/docs/$f"
  printf 'live %s\n' "$f" >"$home/docs/$f"
done
printf 'old\n' >"$home/docs/plain.txt"
printf 'restored\n' >"$snap/docs/plain.txt"

LD_PRELOAD="$TF_TMP/shim.so" tf_start main
tf_wait_port "$TF_PID"

for f in fail-midway.txt fail-midway-big.bin; do
  before=$(sha256sum <"$home/docs/$f")
  tf_get http://127.0.0.1:8080/api/restore -H 'X-QZ-User-ID: u1' \
    -d "{\"target_file\":\"docs/$f\",\"snapshot_name\":\"u1.1\"}"
  tf_expect "$f: restore" "$TF_STATUS $(cat "$TF_TMP/body")" \
    "500 {\"error\":\"Restore failed: read $snap/docs/$f: input/output error\"}"
  tf_expect "$f: live file unchanged" "$(sha256sum <"$home/docs/$f")" "$before"
  tf_expect "$f: nothing left beside it" "$(ls -A "$home/docs" | tr '\n' ' ')" \
    "fail-midway-big.bin fail-midway.txt plain.txt "
done

# diff reads the copy through the same shim: its complaint is the version's diff text.
tf_get 'http://127.0.0.1:8080/api/history?file=docs/fail-midway.txt' -H 'X-QZ-User-ID: u1'
tf_expect "history: status" "$TF_STATUS" 200
grep -q 'Input/output error' "$TF_TMP/body" || tf_fail "history: no read error in $(head -c 300 "$TF_TMP/body")"
echo "ok: history shows the read error"

tf_get http://127.0.0.1:8080/api/restore -H 'X-QZ-User-ID: u1' \
  -d '{"target_file":"docs/plain.txt","snapshot_name":"u1.1"}'
tf_expect "another restore" "$TF_STATUS $(cat "$home/docs/plain.txt")" "200 restored"
tf_get http://127.0.0.1:8080/
tf_expect "the page is still served" "$TF_STATUS" 200
