#!/usr/bin/env bash
# Runs the desktop benchmark (desktop_bench.cpp) as a user's desktop would: Xvfb with a
# system tray, a session of its own (HOME, session bus, Secret Service), and a rig of
# its own (pcscd with vpcd readers, tests/rig/pcscd-rig.sh).
#   bench.sh <desktop_bench_run>
# KELVANOR_BENCH_PROGRAMS=<build tree> measures the programs of another build tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
KELVANOR_RIG_STATE=$(mktemp -d /tmp/kelvanor-desktoprig.XXXXXX)
export KELVANOR_RIG_STATE
unset KELVANOR_VPCD_PORT_BASE
trap 'bash "$root/tests/rig/pcscd-rig.sh" stop || true; rm -rf "$KELVANOR_RIG_STATE"' EXIT
bash "$root/tests/rig/pcscd-rig.sh" start
export PCSCLITE_CSOCK_NAME=$KELVANOR_RIG_STATE/run/pcscd.comm
export QT_QPA_PLATFORM=xcb QT_FONT_DPI=72
xvfb-run -a -s "-screen 0 1600x1000x24 -dpi 72 -nolisten tcp -noreset" \
  bash "$root/tests/scripts/session.sh" --keyring --tray "$1"
