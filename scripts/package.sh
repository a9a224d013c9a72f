#!/usr/bin/env bash
# Builds the Debian package kelvanor_<version>_amd64.deb of the suite (no tests, no
# sanitizers, installed under /usr) and prints its path. KELVANOR_PACKAGE_BUILD_DIR
# names the build folder (default build/package). Arguments go to cmake, e.g. the
# update keys of a release: -DKELVANOR_UPDATE_MANIFEST_CERT=manifest.pem
# -DKELVANOR_UPDATE_SUBCA_ROOT=root.pem, or -DKELVANOR_UPDATER=OFF (without them the
# package's update check is off and says so).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${KELVANOR_PACKAGE_BUILD_DIR:-build/package}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANOR_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target deliverables
(cd "$BUILD" && cpack -G DEB -B "$PWD/deb" >/dev/null)
ls "$BUILD"/deb/kelvanor_*_amd64.deb
