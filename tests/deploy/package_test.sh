#!/usr/bin/env bash
# The Debian package in a clean Debian 12 root: builds it (scripts/package), installs it there with
# apt, checks the system user, the enabled unit and the man page, runs the installed binary on a
# sample tree the way the unit does (its user, its capabilities) in a private mount and network
# namespace, then removes and purges it and checks that nothing of it is left.
#
# The root comes from debootstrap, from the Debian mirror this machine's apt already uses, and is
# kept in build/debian12-root; each run works on an overlay, so the cache stays clean.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "$(id -u)" -eq 0 ] || { echo "package test: needs root (debootstrap, chroot)" >&2; exit 1; }

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

deb=$(scripts/package | tail -n 1)
[ -f "$deb" ] || fail "scripts/package gave no package"
echo "ok: built and lintian-clean: $(basename "$deb")"

cache=$PWD/build/debian12-root
if [ ! -x "$cache/usr/bin/apt-get" ]; then
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' |
    awk '$2 == "bookworm" && $3 == "main" { print $1; exit }')
  [ -n "$mirror" ] || fail "this machine's apt sources name no mirror with bookworm main"
  rm -rf "$cache.tmp"
  debootstrap --variant=minbase bookworm "$cache.tmp" "$mirror" >"$PWD/build/debootstrap.log" 2>&1 ||
    fail "debootstrap failed; see build/debootstrap.log"
  mv "$cache.tmp" "$cache"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$deb" "$work/"
export DEB=$(basename "$deb") CACHE=$cache WORK=$work

# Everything below runs in a mount namespace of its own: the overlay and the mounts inside the
# root vanish with it.
unshare -m --propagation private bash -euo pipefail <<'SH'
fail() { echo "FAIL: $*" >&2; exit 1; }
root=$WORK/root
mkdir -p "$WORK/upper" "$WORK/ovl" "$root"
mount -t overlay overlay -o "lowerdir=$CACHE,upperdir=$WORK/upper,workdir=$WORK/ovl" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$WORK/$DEB" "$root/tmp/"
# Nothing may be started in the root: no init runs there.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

in_root apt-get update -qq >/dev/null
in_root apt-get install -y -qq --no-install-recommends "/tmp/$DEB" >"$WORK/install.log" 2>&1 ||
  { cat "$WORK/install.log"; fail "apt-get install"; }
echo "ok: installed with its dependencies"
in_root dpkg -s diffutils >/dev/null || fail "diffutils not installed"
user=$(in_root getent passwd tidefold) || fail "no system user tidefold"
uid=$(echo "$user" | cut -d: -f3)
[ "$uid" -lt 1000 ] || fail "tidefold is not a system user: $user"
[ -L "$root/etc/systemd/system/multi-user.target.wants/tidefold.service" ] || fail "unit not enabled"
[ -f "$root/usr/share/man/man8/tidefold.8.gz" ] || fail "no man page"
in_root dpkg -L tidefold >"$WORK/files"
echo "ok: system user $uid, unit enabled, man page present"

# A sample tree owned by a user the service is not, seen as /pravik/run inside the root.
tree=$root/pravik/run
mkdir -p "$tree/mnt/home/u1/docs" "$tree/data/snapshot/u1.1/home/docs"
printf 'old\n' >"$tree/data/snapshot/u1.1/home/docs/a.txt"
printf 'old\nnew\n' >"$tree/mnt/home/u1/docs/a.txt"
touch -d '2026-01-01' "$tree/data/snapshot/u1.1/home/docs/a.txt"
chown -R 1001:1001 "$tree/mnt/home/u1" "$tree/data/snapshot/u1.1"
chmod -R go-rwx "$tree/mnt/home/u1" "$tree/data/snapshot/u1.1"

caps=$(sed -n 's/^AmbientCapabilities=//p' "$root/lib/systemd/system/tidefold.service" |
  tr 'A-Z ' 'a-z,' | sed 's/cap_/+/g')
export ROOT=$root CAPS=$caps
unshare -n bash -euo pipefail <<'NET' || fail "the installed service"
fail() { echo "FAIL: $*" >&2; exit 1; }
ip link set lo up
chroot "$ROOT" setpriv --reuid=tidefold --regid=tidefold --clear-groups --no-new-privs \
  --inh-caps="-all,$CAPS" --ambient-caps="-all,$CAPS" --bounding-set="-all,$CAPS" \
  /usr/sbin/tidefold >"$WORK/svc.out" 2>"$WORK/svc.err" </dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
for ((i = 0; i < 200; i++)); do
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  kill -0 $pid 2>/dev/null || fail "exited: $(cat "$WORK/svc.err")"
  sleep 0.05
done
body=$(curl -sS --max-time 10 -H 'X-QZ-User-ID: u1' 'http://127.0.0.1:8080/api/history?file=docs/a.txt')
[ "$(grep -o '"snapshot":' <<<"$body" | wc -l)" -eq 2 ] || fail "history: $body"
grep -q '+new' <<<"$body" || fail "history without its diff: $body"
reply=$(curl -sS --max-time 10 -H 'X-QZ-User-ID: u1' \
  --data-binary '{"target_file":"docs/a.txt","snapshot_name":"u1.1"}' http://127.0.0.1:8080/api/restore)
[ "$reply" == '{"status":"success"}' ] || fail "restore: $reply"
[ "$(cat "$ROOT/pravik/run/mnt/home/u1/docs/a.txt")" == old ] || fail "restore did not write"
kill -TERM $pid
wait $pid || fail "exit status $? after SIGTERM"
trap - EXIT
NET
echo "ok: the installed binary serves history and restore as its user with the unit's capabilities"

in_root apt-get remove -y -qq tidefold >/dev/null 2>&1 || fail "apt-get remove"
[ ! -e "$root/usr/sbin/tidefold" ] || fail "binary left after remove"
in_root dpkg --purge tidefold >/dev/null 2>&1 || fail "dpkg --purge"
status=$(in_root dpkg-query -W -f='${db:Status-Status}' tidefold 2>/dev/null || true)
[ -z "$status" ] || [ "$status" == not-installed ] || fail "still known to dpkg: $status"
while read -r f; do
  [ -d "$root$f" ] || [ ! -e "$root$f" ] || fail "left after purge: $f"
done <"$WORK/files"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/tidefold.service" ] ||
  fail "enable link left after purge"
echo "ok: removed and purged cleanly"
SH
