# The install rules and the systemd unit: cmake --install puts the binary, the unit, the system
# user's sysusers.d entry and the man page where Debian keeps them; systemd-analyze verifies the
# unit without a complaint and rates its exposure at 2.0 or lower.
set -euo pipefail
: "${TIDEFOLD_BUILD:?set TIDEFOLD_BUILD to the build directory}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

DESTDIR=$tmp/root cmake --install "$TIDEFOLD_BUILD" --prefix /usr >/dev/null
for f in usr/sbin/tidefold usr/lib/systemd/system/tidefold.service usr/lib/sysusers.d/tidefold.conf \
  usr/share/man/man8/tidefold.8; do
  [ -f "$tmp/root/$f" ] || fail "not installed: /$f"
done
echo "ok: installed"

# verify runs ExecStart's program and the man page named in Documentation= from the host: point
# both at the staged copies.
unit=$tmp/tidefold.service
sed "s|^ExecStart=/usr/sbin/tidefold$|ExecStart=$tmp/root/usr/sbin/tidefold|" \
  "$tmp/root/usr/lib/systemd/system/tidefold.service" >"$unit"
grep -q "^ExecStart=$tmp/" "$unit" || fail "ExecStart is not /usr/sbin/tidefold"
out=$(MANPATH=$tmp/root/usr/share/man systemd-analyze verify "$unit" 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify complains: $out"
echo "ok: systemd-analyze verify is clean"

score=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for tidefold.service: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || fail "no exposure score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure $score, above 2.0"
echo "ok: exposure $score"

# The capabilities the unit grants are exactly those the capability test proves needed.
grep -qx 'AmbientCapabilities=CAP_DAC_READ_SEARCH CAP_DAC_OVERRIDE CAP_CHOWN' "$unit" ||
  fail "AmbientCapabilities changed: update tests/deploy/caps_test.sh too"
grep -qx 'CapabilityBoundingSet=CAP_DAC_READ_SEARCH CAP_DAC_OVERRIDE CAP_CHOWN' "$unit" ||
  fail "CapabilityBoundingSet differs from AmbientCapabilities"

man -l "$tmp/root/usr/share/man/man8/tidefold.8" 2>&1 >/dev/null | grep . && fail "man page warnings"
echo "ok: man page renders"
