#!/usr/bin/env bash
# kelvanor-monitor as a program, under Xvfb on a session bus and with per-user folders
# of its own (tests/scripts/session.sh): the self-test lines ("-t", "-s"), the version
# option and the parser's refusals, "--t_https" against a port where nothing listens, and a second monitor
# beside a running one, which ends with 1 at once and sends the first nothing; all
# with a fresh logs folder to write into, which stays in place. A monitor whose bus
# names another process holds (HOLDER) tells the user and ends; one that finds the token
# host's name held by such a process tells the user and runs on.
#   program_test.sh KELVANOR_MONITOR HOLDER
set -uo pipefail
MON=$1
HOLDER=$2
# shellcheck source=../scripts/check.sh
source "$(dirname "$0")/../scripts/check.sh"
export QT_QPA_PLATFORM=xcb QT_FONT_DPI=72 ASAN_OPTIONS=detect_leaks=0
# A fresh logs folder: kept in place, and every run logs into it up to its exit.
logs="$XDG_DATA_HOME/kelvanor/logs"
mkdir -p "$logs"

word=Close
[ -f /usr/share/qt5/translations/qtbase_pl.qm ] && word=Zamknij
check "self-test line" "<Version>1.0.12</Version><Fix>2306</Fix><Translation>$word</Translation>" "$("$MON" -t)"
"$MON" -t >/dev/null; check "self-test exit" 0 $?
check "signature self-test" "Verifying signature of components|CHECK SIGN: UNSUPPORTED" "$("$MON" -s | paste -sd'|')"
"$MON" -s >/dev/null; check "signature self-test exit (nothing checked)" 1 $?
"$MON" --version | grep -q "1.0.12"; check "version option" 0 $?
"$MON" --nonsense >/dev/null 2>&1; check "unknown option" 1 $?
"$MON" -r >/dev/null 2>&1; check "-r without a value" 1 $?

# Port 9 of the loopback has no listener: the request fails, and says so.
out=$("$MON" --t_https https://127.0.0.1:9/ 2>/dev/null)
check "https test, dead server: exit" 255 $?
check "https test, dead server: first line" "Get: https://127.0.0.1:9/" "$(head -1 <<<"$out")"
check "https test, dead server: error line" 1 "$(grep -c '^Err: ' <<<"$out")"
# Only HTTPS addresses are tested: plain HTTP and an address without a scheme are refused.
for addr in http://127.0.0.1:9/ 127.0.0.1:9 ftp://127.0.0.1:9/; do
  out=$("$MON" --t_https "$addr" 2>/dev/null)
  check "https test, $addr: exit" 255 $?
  check "https test, $addr: refused" 1 "$(grep -c '^Err: not an HTTPS address' <<<"$out")"
done

# A running monitor, and a second one.
mon=$(mktemp)
dbus-monitor --session "type='signal'" >"$mon" 2>&1 &
monpid=$!
"$MON" >/dev/null 2>&1 &
first=$!
served=no
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames 2>/dev/null |
    grep -q kelvanor_cache; then served=yes; break; fi
  sleep 0.1
done
check "first monitor serves the store" yes "$served"
"$MON" -t >/dev/null; check "self-test beside a running monitor" 0 $?
second=$("$MON" 2>&1); rc=$?
check "second monitor exit" 1 "$rc"
check "second monitor prints nothing" "" "$second"
sleep 1
kill -0 $first 2>/dev/null; check "first monitor still runs" 0 $?
check "nothing sent to the first" 0 "$(grep -c windowFocus "$mon")"

# A flood from a process outside the suite (3000 messages of 90 KB, each "from" nearly
# all of it) adds a few short lines to the monitor's log, not the messages' texts.
kill $monpid 2>/dev/null
monlog=$(ls "$logs"/*monitor*.log)
before=$(stat -c %s "$monlog")
"$HOLDER" --flood 3000 92000 kelvanor_monitor; check "flood posted" 0 $?
for _ in $(seq 1200); do grep -q "ipc dropped: 3000 messages" "$monlog" && break; sleep 0.1; done
check "flood: all 3000 dropped" 1 "$(grep -c "ipc dropped: 3000 messages" "$monlog")"
grown=$(($(stat -c %s "$monlog") - before))
check "flood: the log grew by less than 16 KiB" yes "$([ "$grown" -lt 16384 ] && echo yes || echo "no ($grown bytes)")"
kill -0 $first 2>/dev/null; check "monitor runs on after the flood" 0 $?
kill $first 2>/dev/null
wait $first 2>/dev/null
# Another process holds one of the monitor's names before it starts: peers would take
# that process's word for the monitor's, so the monitor says so and ends.
for name in kelvanor_monitor kelvanor_cache; do
  ready=$(mktemp)
  "$HOLDER" "$name" >"$ready" &
  holder=$!
  for _ in $(seq 100); do grep -q ready "$ready" && break; sleep 0.1; done
  out=$(timeout 60 "$MON" 2>&1 >/dev/null); rc=$?
  check "$name held: monitor exit" 3 "$rc"
  check "$name held: the user is told" 1 "$(grep -c "Monitor kończy pracę\|The monitor is closing" <<<"$out")"
  check "$name held: logged" 1 "$(cat "$logs"/*.log | grep -c "monitor ends: the bus name of $name is held")"
  kill $holder 2>/dev/null
  wait $holder 2>/dev/null
  rm -f "$ready"
done

# Another process holds the token host's name: the suite's peers take no word of it, so
# the monitor starts no host and tells the user (stderr, the log, the desktop's
# notification), once, and runs on.
ready=$(mktemp)
err=$(mktemp)
calls=$(mktemp)
"$HOLDER" kelvanor_ctk >"$ready" &
holder=$!
for _ in $(seq 100); do grep -q ready "$ready" && break; sleep 0.1; done
dbus-monitor --session "interface='org.freedesktop.Notifications',member='Notify'" >"$calls" 2>&1 &
monpid=$!
sleep 0.5
"$MON" >/dev/null 2>"$err" &
first=$!
monlog=$(ls "$logs"/*monitor*.log)
for _ in $(seq 300); do grep -q "token host not started" "$monlog" && break; sleep 0.1; done
sleep 1
check "kelvanor_ctk held: logged" 1 "$(grep -c "token host not started: the bus name of kelvanor_ctk is held by :" "$monlog")"
check "kelvanor_ctk held: the user is told" 1 "$(grep -c "nazwę hosta tokenów w sesji (kelvanor_ctk)\|the token host's name in this session (kelvanor_ctk)" "$err")"
check "kelvanor_ctk held: the desktop's notification" 1 "$(grep -c "nazwę hosta tokenów w sesji\|the token host's name in this session" "$calls")"
kill -0 $first 2>/dev/null; check "kelvanor_ctk held: monitor runs on" 0 $?
kill $first $monpid $holder 2>/dev/null
wait $first $monpid $holder 2>/dev/null
rm -f "$ready" "$err" "$calls"

# The update dialog's sheet is among the monitor's resources in every theme: no start
# logs a sheet missing (each start begins its log afresh).
conf="$XDG_CONFIG_HOME/kelvanor/config.ini"
for theme in light dark highContrast; do
  sed -i '/^theme=/d' "$conf"
  sed -i "/^\[General\]/a theme=$theme" "$conf"
  rm -f "$monlog"
  "$MON" >/dev/null 2>&1 &
  first=$!
  for _ in $(seq 300); do grep -q "ctk started" "$monlog" 2>/dev/null && break; sleep 0.1; done
  check "$theme: the update dialog's sheet loaded" 1 "$(grep -c 'css loaded "styles-updater.css"' "$monlog")"
  check "$theme: no style sheet missing" 0 "$(grep -c "css file not found" "$monlog")"
  kill $first 2>/dev/null
  wait $first 2>/dev/null
done

check "fresh logs folder kept" "logs" "$(ls "$XDG_DATA_HOME/kelvanor" | grep '^logs' | paste -sd' ')"
rm -f "$mon"
[ "$fails" -eq 0 ]
