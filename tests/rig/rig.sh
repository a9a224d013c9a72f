#!/usr/bin/env bash
# The virtual-card rig for a demo or a manual session (builds nothing):
#
#   tests/rig/rig.sh up [BUILD_DIR]   pcscd, a KELVANOR_TOVU card (with the ZARN card content:
#                                     PINs, key DFs, PACE) in "Virtual PCD 00 00" and an UNKNOWN
#                                     card in "Virtual PCD 00 01"
#   tests/rig/rig.sh down [--force]  stops the cards and pcscd, when the caller (the parent
#                                     process) is the one that brought the rig up; --force
#                                     stops a rig brought up by someone else
#   tests/rig/rig.sh status
#   eval "$(tests/rig/rig.sh env)"    points this shell's PC/SC clients and cards at the rig
#
# BUILD_DIR defaults to $KELVANOR_BUILD_DIR, then build/release. The rig's pcscd has a socket and
# vpcd ports of its own (tests/rig/pcscd-rig.sh): programs reach it with the `env` lines
# (PCSCLITE_CSOCK_NAME, KELVANOR_VPCD_PORT_BASE). Its state folder is KELVANOR_RIG_STATE (default
# /tmp/kelvanor-rig-uid<uid>; another folder gives another rig beside it). Each card has a control
# socket ($STATE/card-0.sock, $STATE/card-1.sock):
#   BUILD_DIR/tests/vcard/kelvanor-vcard --control /tmp/kelvanor-rig-uid0/card-0.sock --send remove
# Each card's record $STATE/card-N.pid ("PID STARTTIME") lets pcscd-rig.sh's `stop` (which
# `down` runs) end it. A card names its reader by the historic port (35963 + N)
# and so follows this rig's ports (the state folder's rig.env): while the rig is down it dials
# nothing, and after a new start it goes to the new ports. Test runs have rigs of their own and
# do not wait for this one.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=process.sh
. tests/rig/process.sh
STATE=${KELVANOR_RIG_STATE:-$RIG_DEFAULT_STATE}
export KELVANOR_RIG_STATE=$STATE
# shellcheck disable=SC2034 # read by rig_say (process.sh)
RIG_NAME=rig.sh
# The cards' files live in the state folder: only in one of the user's own (pcscd-rig.sh's rule).
case ${1:-} in up | down | status) rig_own_dir "$STATE" "the state folder" check || exit 1 ;; esac
RIG=tests/rig/pcscd-rig.sh
STARTER=$STATE/rig.starter  # "PID STARTTIME" of the process that ran `up`

# True when the caller of this script brought the rig up.
caller_started() {
  local pid start
  [ -f "$STARTER" ] || return 1
  read -r pid start <"$STARTER"
  [ "$pid" = "$PPID" ] && same_process "$pid" "$start"
}
CARDS=("KELVANOR_TOVU 0 zarn" "UNKNOWN 1")  # model, reader (0 = "Virtual PCD 00 00"), extension

case ${1:-} in
  up)
    BUILD=${2:-${KELVANOR_BUILD_DIR:-build/release}}
    VCARD=$BUILD/tests/vcard/kelvanor-vcard
    if ! [ -x "$VCARD" ]; then
      echo "rig.sh: $VCARD not found; build first" >&2
      exit 1
    fi
    if [ $# -gt 2 ]; then echo "rig.sh: unknown argument $3" >&2; exit 2; fi
    bash "$RIG" start --owner none
    eval "$(bash "$RIG" env)"
    mkdir -p "$STATE"
    echo "$PPID $(starttime "$PPID" || echo gone)" >"$STARTER"
    i=0
    for c in "${CARDS[@]}"; do
      set -- $c
      sock=$STATE/card-$i.sock
      port=$((KELVANOR_VPCD_PORT_BASE + $2))
      ext=()
      [ -z "${3:-}" ] || ext=(--ext "$3")
      # The reader by its historic port, found through the state folder (not this shell's
      # KELVANOR_VPCD_PORT_BASE, which stays as it is when the rig moves).
      (unset KELVANOR_VPCD_PORT_BASE; exec setsid "$VCARD" --model "$1" "${ext[@]}" --port $((35963 + $2)) \
        --control "$sock") </dev/null >>"$STATE/card-$i.log" 2>&1 &
      echo "$! $(starttime $! || echo gone)" >"$STATE/card-$i.pid"
      for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
      if ! "$VCARD" --control "$sock" --send "wait-powered 15000" >/dev/null; then
        bash "$RIG" stop --owner none
        rm -f "$STARTER"
        echo "rig.sh: the $1 card did not come up (see $STATE/card-$i.log)" >&2 # the cause, last
        exit 1
      fi
      echo "rig.sh: $1 card on port $port"
      i=$((i + 1))
    done
    echo "rig.sh: reach it with: eval \"\$(tests/rig/rig.sh env)\""
    ;;
  down)
    case ${2:-} in
      "") ;;
      --force) ;;
      *) echo "rig.sh: unknown argument $2" >&2; exit 2 ;;
    esac
    if [ "${2:-}" != --force ] && ! caller_started; then
      if [ -f "$STARTER" ]; then
        echo "rig.sh: the rig was brought up by process $(cut -d' ' -f1 "$STARTER"), not by this caller;" \
          "leaving it up (down --force stops it)" >&2
      else
        echo "rig.sh: no rig brought up by rig.sh is running; nothing stopped (down --force stops one)" >&2
      fi
      exit 1
    fi
    bash "$RIG" stop --owner none  # the cards first, then pcscd
    rm -f "$STARTER"
    ;;
  env)
    if [ $# -gt 1 ]; then echo "rig.sh: unknown argument $2" >&2; exit 2; fi
    bash "$RIG" env
    ;;
  status)
    bash "$RIG" status || true
    for f in "$STATE"/card-*.pid; do [ -f "$f" ] && echo "card $(basename "${f%.pid}") pid $(cut -d' ' -f1 "$f")"; done
    ;;
  *)
    echo "usage: $0 up [BUILD_DIR] | down [--force] | status | env" >&2
    exit 2
    ;;
esac
