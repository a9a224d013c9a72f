#!/usr/bin/env bash
# Runs a command on a session bus of its own with gnome-keyring as the Secret Service,
# unlocked with a test password (with an empty one this gnome-keyring makes no
# "login" collection, and would keep it unsealed), its keyrings under a fresh HOME (whose folder is
# passed on as KELVANOR_TEST_HOME, so the test can search every file written there).
#   with_keyring.sh COMMAND [ARGS...]
set -euo pipefail
if [ -z "${KELVANOR_IN_BUS:-}" ]; then
  home="$(mktemp -d /tmp/kelvanor-can-home.XXXXXX)"
  trap 'rm -rf "$home"' EXIT
  mkdir -p "$home/run" && chmod 700 "$home/run"
  rc=0
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_RUNTIME_DIR="$home/run" KELVANOR_TEST_HOME="$home" KELVANOR_IN_BUS=1 \
    dbus-run-session -- "$0" "$@" || rc=$?
  exit $rc
fi

# The daemon forks, keeps serving the bus and ends with it.
printf "%s" kelvanor-test | env -u DISPLAY gnome-keyring-daemon --unlock --components=secrets >/dev/null
exec "$@"
