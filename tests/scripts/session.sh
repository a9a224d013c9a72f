#!/usr/bin/env bash
# Runs a command as in a desktop session of its own: a fresh HOME with its XDG folders
# (passed on as KELVANOR_TEST_HOME, so a test can search every file written there), a
# session bus of its own, and on request gnome-keyring as the Secret Service (unlocked
# with a test password: with an empty one it makes no "login" collection) and a system
# tray (trayer on the display the command runs on, started before the command).
#   session.sh [--keyring] [--tray] COMMAND [ARGS...]
set -euo pipefail
keyring=0
tray=0
while [ $# -gt 0 ]; do
  case "$1" in
  --keyring) keyring=1 ;;
  --tray) tray=1 ;;
  *) break ;;
  esac
  shift
done
if [ -z "${KELVANOR_IN_BUS:-}" ]; then
  home="$(mktemp -d /tmp/kelvanor-home.XXXXXX)"
  # The home goes, and with it the session locks (/dev/shm) of programs that had no orderly
  # end (their names carry a digest of the data folder).
  digest=$(printf %s "$home/.local/share/kelvanor" | sha256sum | cut -c1-16)
  trap 'rm -rf "$home"; rm -f /dev/shm/kelvanor-"$(id -u)"-*-"$digest".lock' EXIT
  mkdir -p "$home/run" && chmod 700 "$home/run"
  flags=()
  [ $keyring = 1 ] && flags+=(--keyring)
  [ $tray = 1 ] && flags+=(--tray)
  rc=0
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" KELVANOR_TEST_HOME="$home" KELVANOR_IN_BUS=1 \
    dbus-run-session -- "$0" "${flags[@]}" "$@" || rc=$?
  exit $rc
fi

# The daemon forks, keeps serving the bus and ends with it.
if [ $keyring = 1 ]; then
  printf "%s" kelvanor-test | env -u DISPLAY gnome-keyring-daemon --unlock --components=secrets >/dev/null
fi
if [ $tray = 1 ]; then
  trayer --edge top --align right --widthtype pixel --width 200 --height 24 --transparent false >/dev/null 2>&1 &
  traypid=$!
  # Its window is there a moment before it owns the display's system-tray selection.
  for _ in $(seq 50); do
    xdotool search --class trayer >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 0.5
  rc=0
  "$@" || rc=$?
  kill $traypid 2>/dev/null || true
  wait $traypid 2>/dev/null || true
  exit $rc
fi
exec "$@"
