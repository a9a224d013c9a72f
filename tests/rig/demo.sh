#!/usr/bin/env bash
# The run demo: brings up the test rig (pcscd with the virtual reader, a virtual
# KELVANOR_TOVU card and a card of an unknown model), lists the readers, their
# cards and the cards' profiles through the card library, and takes the rig down.
#
#   tests/rig/demo.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-${KELVANOR_BUILD_DIR:-build/release}}
BUILD=$(cd "$BUILD" && pwd)
CARDINFO="$BUILD/tools/kelvanor-cardinfo"
RIG=tests/rig/rig.sh

if [ ! -x "$CARDINFO" ]; then
  echo "demo: $CARDINFO is missing; build first (scripts/run.sh does)" >&2
  exit 1
fi
if [ ! -f "$RIG" ]; then
  echo "demo: $RIG is missing; listing the readers of the running PC/SC service instead" >&2
  exec "$CARDINFO"
fi

RIG_STATUS=$(bash tests/rig/pcscd-rig.sh status 2>/dev/null || true)
if [ "${RIG_STATUS%% *}" = running ]; then
  # Someone's rig is up (rig.sh up, or a test run): list what it holds, leave it up.
  echo "== Using the rig that is already up ($RIG_STATUS)"
  eval "$(bash tests/rig/pcscd-rig.sh env)"
else
  down() { KELVANOR_BUILD_DIR="$BUILD" bash "$RIG" down >/dev/null 2>&1 || true; }
  trap down EXIT INT TERM

  echo "== Starting pcscd with the virtual reader and two virtual cards"
  KELVANOR_BUILD_DIR="$BUILD" bash "$RIG" up "$BUILD"
  eval "$(bash "$RIG" env)"
fi

echo
echo "== Readers, cards and profiles"
"$CARDINFO" --wait 15

echo
echo "== Readers holding a supported card"
"$CARDINFO" --supported
