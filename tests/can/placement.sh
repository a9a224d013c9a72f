#!/usr/bin/env bash
# The CAN window on screens of two sizes (1600x1000, 1366x768), each at 1x, 1.5x and 2x
# (72, 108 and 144 dpi at a device pixel ratio of 1) and at 2x as a high-density desktop
# gives it (192 dpi, Qt's high-DPI scaling: a device pixel ratio of 2, so 800x500 and
# 683x384 logical pixels at 96 dpi): each on an Xvfb of its own with a desktop session
# of its own (tests/scripts/session.sh), the real kelvanor-can shown by the driver that
# plays the monitor (placement.cpp), a picture of the whole screen kept in OUT_DIR as
# can-placement-<size>-<scale>.png.
#   placement.sh CAN_PLACEMENT KELVANOR_CAN OUT_DIR
set -uo pipefail
driver=$1
can=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"
# name:dpi:device pixel ratio
scales="1x:72:1 1.5x:108:1 2x:144:1 2x-dpr2:192:2"
fails=0
runs=0
for size in 1600x1000 1366x768; do
  for scale in $scales; do
    IFS=: read -r name dpi ratio <<<"$scale"
    highdpi=0
    [ "$ratio" = 1 ] || highdpi=1
    echo "== $size at $name ($dpi dpi, device pixel ratio $ratio)"
    runs=$((runs + 1))
    if ! QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none QT_FONT_DPI=$dpi QT_ENABLE_HIGHDPI_SCALING=$highdpi \
      xvfb-run -a -s "-screen 0 ${size}x24 -dpi $dpi -nolisten tcp -noreset" \
      bash "$here/../scripts/session.sh" "$driver" "$can" "$out/can-placement-$size-$name.png"; then
      fails=$((fails + 1))
    fi
  done
done
echo "$fails of $runs screens failed"
[ "$fails" -eq 0 ]
