#!/usr/bin/env bash
# The main job: builds the suite and runs it on virtual cards (no hardware needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD="${KELVANOR_BUILD_DIR:-build/release}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
if [ -x tests/rig/demo.sh ]; then
  exec tests/rig/demo.sh "$BUILD"
fi
exec "$BUILD/tools/kelvanor-selftest"
