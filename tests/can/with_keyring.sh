#!/usr/bin/env bash
# Runs a command on a session bus of its own with gnome-keyring as the Secret Service,
# under a fresh HOME (tests/scripts/session.sh --keyring).
#   with_keyring.sh COMMAND [ARGS...]
exec "$(dirname "$0")/../scripts/session.sh" --keyring "$@"
