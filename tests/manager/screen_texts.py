#!/usr/bin/python3
"""Prints the texts a process shows on the screen, as assistive technology reads them.

    screen_texts.py PID
    screen_texts.py PID --where TEXT
    screen_texts.py PID --wait TEXT SECONDS

Walks the accessibility tree (AT-SPI, on the session's accessibility bus) of the
application whose process is PID and prints, one a line, the name, description and
text of every object that is showing: the labels, buttons, fields and window titles
a user sees. With --where, prints instead the screen position "X Y" of the centre of
the first showing object whose name or description is TEXT (where a click on it goes).
With --wait, looks again and again for up to SECONDS for a showing window that holds
TEXT (a balloon that shows for a moment) and prints that window's texts once they
settle (the bus may show a window's first label a moment before the others).
Exits 1 when no application of that process is on the bus (yet), 2 when it has no
showing window (or no such object, or no such window in time).
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def showing(obj):
    states = obj.get_state_set()
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)


def texts_of(obj):
    out = []
    for value in (obj.get_name(), obj.get_description()):
        if value:
            out.append(value)
    if "Text" in obj.get_interfaces():
        count = Atspi.Text.get_character_count(obj)
        if count > 0:
            out.append(Atspi.Text.get_text(obj, 0, count))
    return out


def walk(obj, depth, out):
    if depth > 64 or not showing(obj):
        return
    for t in texts_of(obj):
        for line in t.splitlines():
            if line.strip():
                out.append(line.strip())
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        if child is not None:
            walk(child, depth + 1, out)


def find(obj, depth, text):
    if depth > 64 or not showing(obj):
        return None
    if text in (obj.get_name(), obj.get_description()):
        return obj
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        found = find(child, depth + 1, text) if child is not None else None
        if found is not None:
            return found
    return None


def application(pid):
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


# The texts of the showing window of the application that holds TEXT, or None.
def window_with(app, text):
    app.clear_cache()
    for w in range(app.get_child_count()):
        window = app.get_child_at_index(w)
        out = []
        if window is not None:
            walk(window, 0, out)
        if any(text in line for line in out):
            return out
    return None


# A window that showed is looked at again until its texts stay the same for STEADY_SECONDS
# (SETTLE_SECONDS at the most): the bus may show a new window's first label (a balloon's
# title) a moment before the rest.
STEADY_SECONDS = 0.3
SETTLE_SECONDS = 1.5


def wait_for(pid, text, seconds):
    until = time.monotonic() + seconds
    while True:
        app = application(pid)
        found = window_with(app, text) if app is not None else None
        if found is not None:
            # The texts once steady; the longest seen when the window goes or keeps changing.
            now = time.monotonic()
            settle, steady_since, best = now + SETTLE_SECONDS, now, found
            while time.monotonic() < settle and time.monotonic() - steady_since < STEADY_SECONDS:
                time.sleep(0.05)
                again = window_with(app, text)
                if again is None:
                    break
                if again != found:
                    found, steady_since = again, time.monotonic()
                if len(again) >= len(best):
                    best = again
            print("\n".join(best))
            return 0
        if time.monotonic() >= until:
            return 2 if app is not None else 1
        time.sleep(0.05)


def main():
    if len(sys.argv) == 5 and sys.argv[2] == "--wait":
        return wait_for(int(sys.argv[1]), sys.argv[3], float(sys.argv[4]))
    if len(sys.argv) not in (2, 4) or (len(sys.argv) == 4 and sys.argv[2] != "--where"):
        print(__doc__.strip(), file=sys.stderr)
        return 64
    pid = int(sys.argv[1])
    where = sys.argv[3] if len(sys.argv) == 4 else None
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        out = []
        for w in range(app.get_child_count()):
            window = app.get_child_at_index(w)
            if window is None:
                continue
            if where is None:
                walk(window, 0, out)
                continue
            found = find(window, 0, where)
            if found is not None:
                box = found.get_extents(Atspi.CoordType.SCREEN)
                print(box.x + box.width // 2, box.y + box.height // 2)
                return 0
        if not out:
            return 2
        print("\n".join(out))
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
