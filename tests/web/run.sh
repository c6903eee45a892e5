#!/usr/bin/env bash
# Runs browser test files in Debian's Chromium against the real binary: a private mount and
# network namespace (tests/e2e/lib.sh), a temp tree at /pravik/run that the test files fill, the
# service on 127.0.0.1:8080.
#   TIDEFOLD_BIN=build/tidefold [TIDEFOLD_SHOTS=dir] tests/web/run.sh FILE.test.mjs...
source "$(dirname "$0")/../e2e/lib.sh"
tf_enter "$@"

web=$(cd "$(dirname "$0")" && pwd)
[ -x /usr/bin/chromium ] || tf_fail "no /usr/bin/chromium; run scripts/install-deps"
[ -f "$web/node_modules/playwright-core/package.json" ] ||
  tf_fail "no tests/web/node_modules; run scripts/install-deps"

# The page shows times in the service's zone; a fixed zone lets the tests state them.
export TZ=UTC
tf_start service
tf_wait_port "$TF_PID"

export TF_ROOT TF_SERVICE_PID=$TF_PID
rc=0
node --test "$@" || rc=$?
kill -0 "$TF_PID" 2>/dev/null || tf_fail "the service died during the tests: $(cat "$TF_TMP/service.err")"
exit $rc
