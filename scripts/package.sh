#!/usr/bin/env bash
# Builds the Debian packages of the suite (no tests, no sanitizers, installed under /usr) and
# prints their paths: kelvanor-pkcs11 (the PKCS#11 module, the command-line tools, the p11-kit
# registration) and kelvanor-desktop (the desktop programs). It installs the build
# dependencies first (scripts/install-deps.sh).
#
# The build folder is KELVANOR_PACKAGE_BUILD_DIR, default KELVANOR_BUILD_DIR, then build/release,
# the plain tree scripts/run.sh, scripts/test.sh and scripts/screenshots.sh build too: a tree built
# already is reused and only what the packages hold is built on top of it. A new tree is
# configured as those scripts configure it (the tests' targets included, though none is built
# here), so each of them works on it afterwards. CMAKE_BUILD_PARALLEL_LEVEL sets the number of
# jobs (default nproc).
# Arguments go to cmake, e.g. the update keys of a release:
# -DKELVANOR_UPDATE_MANIFEST_CERT=manifest.pem -DKELVANOR_UPDATE_SUBCA_ROOT=root.pem, or
# -DKELVANOR_UPDATER=OFF (without them the packages' update check is off and says so).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
. scripts/build.sh
BUILD="${KELVANOR_PACKAGE_BUILD_DIR:-${KELVANOR_BUILD_DIR:-build/release}}"
configure=()
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
elif grep -q "^KELVANOR_SANITIZE:BOOL=ON" "$BUILD/CMakeCache.txt"; then
  echo "package: $BUILD is a sanitized build; name a plain one with KELVANOR_PACKAGE_BUILD_DIR" >&2
  exit 1
fi
build_tree "$BUILD" deliverables -- "${configure[@]}" "$@"
rm -rf "$BUILD/deb"
(cd "$BUILD" && cpack -G DEB -B "$PWD/deb" >>build.log 2>&1) || {
  echo "cpack failed; the end of $BUILD/build.log:" >&2
  tail -n 40 "$BUILD/build.log" >&2
  exit 1
}
ls "$BUILD"/deb/*.deb
