#!/usr/bin/env bash
# kelvanor-can as a program, under Xvfb on a session bus of its own (with_keyring.sh):
# "-t" prints the self-test line; a second instance sends "windowFocus" to the first and
# ends with 1 (also with "-m" and another value: the lock is tried first); "-m" with
# any value but "requestFromMonitor" shows the notice and ends with 0 once it is closed;
# "-m" without a value and an unknown option end with the parser's error.
#   program_test.sh KELVANOR_CAN
set -uo pipefail
CAN=$1
# shellcheck source=../scripts/check.sh
source "$(dirname "$0")/../scripts/check.sh"
export QT_QPA_PLATFORM=xcb QT_FONT_DPI=72 ASAN_OPTIONS=detect_leaks=0
# The program logs only into a logs folder that is there: made, so a failed step can show
# the program's whole account (Qt's warnings too, such as why the display was refused).
logs="$XDG_DATA_HOME/kelvanor/logs"
mkdir -p "$logs"

word=Close
[ -f /usr/share/qt5/translations/qtbase_pl.qm ] && word=Zamknij
check "self-test line" "<Version>1.0.12</Version><Fix>2306</Fix><Translation>$word</Translation>" "$("$CAN" -t)"
"$CAN" -t >/dev/null; check "self-test exit" 0 $?
"$CAN" --version | grep -q "1.0.12"; check "version option" 0 $?

"$CAN" -m >/dev/null 2>&1; check "-m without a value" 1 $?
"$CAN" --nonsense >/dev/null 2>&1; check "unknown option" 1 $?

# The notice of a start not asked for by the monitor, closed as the user closes it.
errlog=$(mktemp)
"$CAN" -m RequestFromMonitor >/dev/null 2>"$errlog" &
pid=$!
win=""
for _ in $(seq 100); do
  win=$(xdotool search --onlyvisible --name '.' 2>/dev/null | head -1)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] && xdotool windowfocus --sync "$win" key Escape
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then kill $pid; check "notice closed, exit" 0 running; else wait $pid; check "notice closed, exit" 0 $?; fi
# What the program said on stderr (its fatal and critical messages) and in its log, for a
# failed run.
if [ "$fails" -ne 0 ]; then
  sed 's/^/  kelvanor-can: /' "$errlog"
  for f in "$logs"/*.log; do [ -f "$f" ] && sed "s|^|  $(basename "$f"): |" "$f"; done
fi
rm -f "$errlog"

# A running instance, and a second one. The bus capture starts first: its first line
# (its own NameAcquired) says it is listening.
mon=$(mktemp)
dbus-monitor --session "type='signal'" >"$mon" 2>&1 &
monpid=$!
for _ in $(seq 200); do [ -s "$mon" ] && break; sleep 0.1; done
"$CAN" -m requestFromMonitor >/dev/null 2>&1 &
first=$!
lock="$XDG_DATA_HOME/kelvanor/run/kelvanor_can.lock"
for _ in $(seq 200); do [ -e "$lock" ] && break; sleep 0.1; done
"$CAN" -m requestFromMonitor >/dev/null 2>&1; check "second instance exit" 1 $?
"$CAN" -m Other >/dev/null 2>&1; check "second instance with another -m" 1 $?
# Both "windowFocus" signals seen on the bus, within 20 s.
seen=no
for _ in $(seq 200); do
  [ "$(grep -c windowFocus "$mon")" -ge 2 ] && { seen=yes; break; }
  sleep 0.1
done
check "windowFocus sent" yes "$seen"
kill -0 $first 2>/dev/null; check "first instance still runs" 0 $?
kill $first $monpid 2>/dev/null
wait $first 2>/dev/null
rm -f "$mon"
[ "$fails" -eq 0 ]
