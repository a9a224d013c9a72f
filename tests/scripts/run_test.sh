#!/usr/bin/env bash
# scripts/run.sh, the main job, as a new user runs it, on a plain build tree: every step it
# announces ("== ...") says its result ("-> ..."), the login step says the login worked, openssl
# verifies the card's signature, the job ends with "run: done, nothing left running" and exit 0, and
# nothing but the job reaches the terminal: no build progress, no Qt warning about a missing
# runtime folder, no hint to reach a rig the job takes down.
#
#   run_test.sh BUILD_DIR
# Exit 77 (skipped) on a sanitized build: pkcs11-tool cannot load a sanitized module.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/plain.sh"
plain_build "${1:?run_test.sh BUILD_DIR}" "run.sh signs through pkcs11-tool, which cannot load a sanitized module"
. "$here/check.sh"
out=$(mktemp /tmp/kelvanor-run-test.XXXXXX)
trap 'rm -f "$out"' EXIT
env -u XDG_RUNTIME_DIR KELVANOR_BUILD_DIR="$build" bash "$here/../../scripts/run.sh" >"$out" 2>&1 && rc=0 || rc=$?
cat "$out"
echo "----"
check "exit status" 0 "$rc"
check "the last line" "run: done, nothing left running" "$(tail -n 1 "$out")"
# Every step is followed, before the next one, by at least one result line.
check "steps without a result" "" "$(awk '/^== / { if (step != "") print step; step = $0; next }
  /^-> / { step = "" } END { if (step != "") print step }' "$out")"
check "the login's result" 1 "$(grep -c "^-> logged in to '.*(PIN Auth).*' with the PIN: [0-9]* private key(s)$" "$out")"
check "openssl's verdict" 1 "$(grep -cx "Verified OK" "$out")"
check "the build's log is named" 1 "$(grep -c "(progress: $build/build.log)$" "$out")"
for unwanted in '^\[[0-9]*/[0-9]*\]' 'QStandardPaths' 'reach it with' 'warning:'; do
  check "no line matching $unwanted" 0 "$(grep -c "$unwanted" "$out" || true)"
done
[ "$fails" -eq 0 ]
