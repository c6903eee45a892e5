#!/usr/bin/env bash
# The page in Debian's Chromium (as the browser tests drive it, 1280x900) on large histories: 10,
# 30 and 100 versions of a log of about 1 MiB whose every line changes each time (each diff about
# 40,000 rows), and 2,000 versions of a 2 KB file. Per case: time to the first entry, elements
# before any expand, JS heap, renderer memory, the longest frame while scrolling top to bottom,
# and the time to show the first entry's diff expanded. Targets in bench/README.md.
#
#   bench/page.sh [tidefold binary]          (CASES="log10 log30 log100 small2000" by default)
#
# Runs inside a private mount and network namespace; the trees (about 140 MB) live in a temp dir.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

[ -x /usr/bin/chromium ] || tf_fail "no /usr/bin/chromium; run scripts/install-deps"
[ -f "$root/tests/web/node_modules/playwright-core/package.json" ] ||
  tf_fail "no tests/web/node_modules; run scripts/install-deps"

export TZ=UTC TF_ROOT
tf_start service
tf_wait_port "$TF_PID"
node "$root/bench/page.mjs" ${CASES:-log10 log30 log100 small2000}
kill -0 "$TF_PID" 2>/dev/null || tf_fail "the service died: $(cat "$TF_TMP/service.err")"
