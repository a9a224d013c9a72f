#!/usr/bin/env bash
# Runs every real-client script against one peer, by hand, and prints a summary:
#
#   tests/pkcs11/clients/run-all.sh --peer softhsm|ours [BUILD_DIR]
#
# BUILD_DIR (default $KELVANOR_BUILD_DIR, then build/dev) holds the built module, kelvanor-vcard
# and p11sign. For `ours` this script starts pcscd with the rig's virtual readers
# (tests/rig/pcscd-rig.sh, a rig of its own beside any other pcscd) and stops it at the end.
# Logs go to $P11_LOGS (default /tmp/kelvanor-p11clients-logs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
peer=""
build=""
while [ $# -gt 0 ]; do
  case $1 in
    --peer) peer=${2:-} && shift ;;
    *) build=$1 ;;
  esac
  shift
done
case $peer in softhsm | ours) ;; *) echo "usage: $0 --peer softhsm|ours [BUILD_DIR]" >&2 && exit 2 ;; esac
build=${build:-${KELVANOR_BUILD_DIR:-$root/build/dev}}
build=$(cd "$build" && pwd)
export KELVANOR_PKCS11_MODULE=$build/pkcs11/kelvanor-pkcs11.so
export KELVANOR_VCARD=$build/tests/vcard/kelvanor-vcard
export KELVANOR_P11SIGN=$build/tests/pkcs11/p11sign
for f in "$KELVANOR_PKCS11_MODULE" "$KELVANOR_VCARD" "$KELVANOR_P11SIGN"; do
  [ -e "$f" ] || { echo "run-all: $f is missing; build first" >&2 && exit 1; }
done
# A sanitized module needs the sanitizer runtime preloaded into the clients.
if grep -q "^KELVANOR_SANITIZE:BOOL=ON" "$build/CMakeCache.txt" 2>/dev/null; then
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  KELVANOR_PRELOAD=$("$compiler" -print-file-name=libclang_rt.asan-x86_64.so)
  export KELVANOR_PRELOAD
fi

logs=${P11_LOGS:-/tmp/kelvanor-p11clients-logs}
mkdir -p "$logs"
if [ "$peer" = ours ]; then
  # A rig of our own (its own state folder, socket and ports), taken down at the end.
  KELVANOR_RIG_STATE=$(mktemp -d /tmp/kelvanor-p11rig.XXXXXX)
  export KELVANOR_RIG_STATE
  trap 'bash "$root/tests/rig/pcscd-rig.sh" stop || true; rm -rf "$KELVANOR_RIG_STATE"' EXIT
  unset KELVANOR_VPCD_PORT_BASE
  bash "$root/tests/rig/pcscd-rig.sh" start
fi

runs=(pkcs11-tool p11tool nss pykcs11 engine tls concurrent browser)
[ "$peer" = ours ] && runs+=("pkcs11-tool --card sarv")
failed=0
for r in "${runs[@]}"; do
  read -r script extra <<<"$r"
  log=$logs/$peer-${script}${extra:+-sarv}.log
  rc=0
  # shellcheck disable=SC2086
  bash "$here/$script.sh" --peer "$peer" $extra >"$log" 2>&1 || rc=$?
  if [ $rc -eq 0 ]; then
    printf 'PASS  %-28s %s\n' "$r" "$log"
  elif [ $rc -eq 77 ]; then
    printf 'SKIP  %-28s %s\n' "$r" "$(grep -m1 '^SKIP' "$log")"
  else
    printf 'FAIL  %-28s %s\n' "$r" "$log"
    grep -m1 "^FAIL" "$log" | sed 's/^/      /' || tail -n 3 "$log" | sed 's/^/      /'
    failed=$((failed + 1))
  fi
done
[ $failed -eq 0 ] || { echo "$failed of ${#runs[@]} runs failed on $peer" && exit 1; }
echo "all ${#runs[@]} runs passed on $peer"
