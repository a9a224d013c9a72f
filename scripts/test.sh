#!/usr/bin/env bash
# Builds the suite with AddressSanitizer and UndefinedBehaviorSanitizer (clang,
# so the libFuzzer targets build too) and runs every test. Extra arguments go to
# ctest, e.g. `scripts/test.sh -L foundation`.
#
# Chromium and Firefox cannot host a sanitized module, and GnuTLS's p11-kit hangs at
# exit under the sanitizer runtime, so a full run (no arguments) then also builds the
# deliverables, the virtual card, p11sign and the browser-integration driver without the
# sanitizers (KELVANOR_PLAIN_BUILD_DIR, default build/release) and runs every real
# client on our module there, those included, the browsers' login with the card, and
# the installation (a scratch root; as root also the Debian package, installed and removed).
#
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of build jobs and of tests run at once (default
# nproc); each build's progress goes to its folder's build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
. scripts/build.sh
BUILD="${KELVANOR_BUILD_DIR:-build/test}"
build_tree "$BUILD" all -- -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVANOR_SANITIZE=ON -DKELVANOR_FUZZ=ON
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# A failed test in the sanitized stage does not keep the plain stage from running: the script
# fails at the end, with both stages' results shown.
rc=0
ctest --test-dir "$BUILD" --output-on-failure -j"$CMAKE_BUILD_PARALLEL_LEVEL" "$@" || rc=$?

if [ $# -eq 0 ]; then
  PLAIN="${KELVANOR_PLAIN_BUILD_DIR:-build/release}"
  build_tree "$PLAIN" deliverables kelvanor-vcard p11sign browsers_tool -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVANOR_TESTS=ON
  ctest --test-dir "$PLAIN" --output-on-failure -R '^pkcs11_client_.*_ours|^browsers_login$|^install_' || rc=$?
fi
exit $rc
