#!/usr/bin/env bash
# Renders every pop-up variant of the desktop UI kit in each theme ("light", "dark",
# "hc"; the question also in English), the monitor's browser prompt (one and two
# browsers, its result page; in English too) and the pop-ups of an update check
# (connecting, the offer, the download, the install question and the messages; the
# offer and the question in English too), under Xvfb at 72 dpi and checks each
# picture: a PNG of the window's size for its content (content + 70 by + 130: the
# 60-pixel header, the frame's margins of 15 and the shadow's margins of 20) that is
# not blank; the CAN window's pages in each theme, both languages and at 1x, 1.5x and
# 2x (their own size); the manager's window in each theme: home, each card page, the
# identity page, the PIN forms, pop-ups; and the tray monitor's menu and balloons (their
# own size; the renderer brings its tray). A reader whose name holds controls and markup
# shows in the CAN window's footer (and its tool tip, in each theme: "footer-tooltip"), the
# manager's tile (with its tool tip) and side menu, and the monitor's balloons
# ("reader-names", "reader_names", "-names").
#
#   scripts/screenshots.sh [OUTPUT_DIR]     (default build/screenshots)
#
# KELVANOR_SHOTS names the built renderers, separated by ":" (each ctest run passes its
# own); otherwise all are built in KELVANOR_BUILD_DIR (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${1:-build/screenshots}"
# The folder is emptied first: only an empty one or an earlier run's (it holds the
# run's manifest.txt), never a folder of the user's that happens to be named.
if [ -e "$OUT" ] && { [ ! -d "$OUT" ] || { [ -n "$(ls -A "$OUT")" ] && [ ! -f "$OUT/manifest.txt" ]; }; }; then
  echo "screenshots.sh: $OUT is not an earlier run's output (no manifest.txt): refused" >&2
  exit 2
fi
SHOTS="${KELVANOR_SHOTS:-}"
if [ -z "$SHOTS" ]; then
  bash scripts/install-deps.sh
  BUILD="${KELVANOR_BUILD_DIR:-build/release}"
  . scripts/build.sh
  configure=()
  [ -f "$BUILD/CMakeCache.txt" ] || configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  build_tree "$BUILD" uikit_shots browsers_shots updater_shots can_shots manager_shots monitor_shots -- \
    "${configure[@]}" -DKELVANOR_TESTS=ON
  SHOTS="$BUILD/tests/uikit/uikit_shots:$BUILD/tests/browsers/browsers_shots:$BUILD/tests/updater/updater_shots"
  SHOTS="$SHOTS:$BUILD/tests/can/can_shots:$BUILD/tests/manager/manager_shots:$BUILD/tests/monitor/monitor_shots"
fi
rm -rf "$OUT"
mkdir -p "$OUT"
: >"$OUT/manifest.txt"
IFS=: read -r -a renderers <<<"$SHOTS"
for renderer in "${renderers[@]}"; do
  xvfb-run -a -n 201 -s "-screen 0 1600x1000x24 -dpi 72 -nolisten tcp -noreset" \
    env QT_QPA_PLATFORM=xcb QT_FONT_DPI=72 QT_SCREEN_SCALE_FACTORS= "$renderer" "$OUT" >>"$OUT/manifest.txt"
done

/usr/bin/python3 - "$OUT" <<'PY'
import ctypes, os, sys

# The pictures are decoded by libpng (the library Qt itself needs, loaded here through
# its simplified API): a decoder in Python took a minute of CPU for a hundred pictures
# and stretched the screenshot runs past their time on a loaded machine.
png = ctypes.CDLL("libpng16.so.16")

class PngImage(ctypes.Structure):
    _fields_ = [("opaque", ctypes.c_void_p), ("version", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("format", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("colormap_entries", ctypes.c_uint32), ("warning_or_error", ctypes.c_uint32),
                ("message", ctypes.c_char * 64)]

png.png_image_begin_read_from_file.argtypes = [ctypes.POINTER(PngImage), ctypes.c_char_p]
png.png_image_finish_read.argtypes = [ctypes.POINTER(PngImage), ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32,
                                      ctypes.c_void_p]
png.png_image_free.argtypes = [ctypes.POINTER(PngImage)]
PNG_FORMAT_RGBA = 3

def read_png(path):
    """Its width, height and pixels, 8-bit RGBA row by row (a picture without alpha reads as opaque)."""
    with open(path, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            raise ValueError("not a PNG")
    image = PngImage(version=1)
    if not png.png_image_begin_read_from_file(ctypes.byref(image), os.fsencode(path)):
        raise ValueError(image.message.decode(errors="replace"))
    image.format = PNG_FORMAT_RGBA
    width, height, stride = image.width, image.height, image.width * 4
    pixels = ctypes.create_string_buffer(stride * height)
    if not png.png_image_finish_read(ctypes.byref(image), None, pixels, stride, None):
        message = image.message.decode(errors="replace")
        png.png_image_free(ctypes.byref(image))
        raise ValueError(message)
    return width, height, pixels.raw

out = sys.argv[1]
passed = failed = 0
for line in open(os.path.join(out, "manifest.txt")):
    fields = line.split()
    name, w, h = fields[:3]
    # A fourth field "exact": the size is the window's own (a window that is no pop-up).
    want = (int(w), int(h)) if fields[3:] == ["exact"] else (int(w) + 70, int(h) + 130)
    try:
        width, height, pixels = read_png(os.path.join(out, name))
        opaque = pixels[3::4].count(255)
        # Eight colours of opaque pixels are enough: the rows are looked at until they are found.
        colours, stride = set(), width * 4
        for y in range(height):
            for pixel in set(memoryview(pixels)[y * stride:(y + 1) * stride].cast("I")):
                rgba = pixel.to_bytes(4, sys.byteorder)
                if rgba[3] == 255:
                    colours.add(rgba[:3])
            if len(colours) >= 8:
                break
        problems = []
        if (width, height) != want:
            problems.append("size %dx%d, expected %dx%d" % (width, height, want[0], want[1]))
        if opaque < width * height // 3 or len(colours) < 8:
            problems.append("blank (%d opaque pixels, %d colours)" % (opaque, len(colours)))
    except Exception as e:
        problems = [str(e)]
    if problems:
        failed += 1
        print("FAIL %s: %s" % (name, "; ".join(problems)))
    else:
        passed += 1
        print("ok   %s %dx%d" % (name, width, height))
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed or not passed else 0)
PY
