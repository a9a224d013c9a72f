#!/usr/bin/env bash
# Starts and stops the test rig's pcscd: one pcscd for the whole machine, started by us as a
# child with a private reader configuration (vpcd readers), and stopped by its PID.
#
#   pcscd-rig.sh start [--owner PID|--owner none]   take the machine lock, start pcscd
#   pcscd-rig.sh stop  [--owner PID|--owner none]   stop the pcscd this owner started
#   pcscd-rig.sh status
#
# Only one pcscd can run, and several people run test suites at once, so `start` first takes
# the machine-wide lock /tmp/kelvanor-pcscd.lock (flock), waiting up to KELVANOR_RIG_LOCK_WAIT
# seconds (default 600). A background holder keeps the lock while pcscd runs. The holder also
# watches the owner (by default the parent process, i.e. ctest): when the owner dies without
# calling stop, the holder stops pcscd and frees the lock. With `--owner none` (rig.sh) pcscd
# runs until `stop --owner none`.
#
# Readers (vpcd, card side connects to 127.0.0.1):
#   "Virtual PCD 00 00" port 35963, "Virtual PCD 00 01" port 35964,
#   "Virtual PCD 01 00" port 35965, "Virtual PCD 01 01" port 35966.
#
# We never touch a pcscd we did not start: a pcscd left over by a crashed run of ours is
# recognised by the PID and start time we recorded; any other running pcscd makes start fail.
set -euo pipefail

# The lock and the state folder can be moved (tests of this script use their own).
LOCK=${KELVANOR_RIG_LOCK:-/tmp/kelvanor-pcscd.lock}
STATE=${KELVANOR_RIG_STATE:-/tmp/kelvanor-rig}
PORTS=(35963 35964 35965 35966)
VPCD_LIB=${KELVANOR_VPCD_LIB:-/usr/lib/pcsc/drivers/serial/libifdvpcd.so}
LOCK_WAIT=${KELVANOR_RIG_LOCK_WAIT:-600}
RUN_DIR=/run/pcscd

log() { echo "pcscd-rig: $*" >&2; }

# shellcheck source=process.sh
. "$(dirname "$0")/process.sh"

kill_pid() {  # TERM, wait up to 5 s, then KILL
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    [ -e "/proc/$pid" ] || return 0
    # a zombie child of ours counts as gone
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = "Z" ] && return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

port_listening() {  # any socket in LISTEN on the port (IPv4 or IPv6)
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" {found=1} END {exit !found}' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

read_state() {  # sets PCSCD_PID PCSCD_START HOLDER_PID HOLDER_START OWNER
  PCSCD_PID="" PCSCD_START="" HOLDER_PID="" HOLDER_START="" OWNER=""
  [ -f "$STATE/pcscd.state" ] || return 1
  # shellcheck disable=SC1091
  . "$STATE/pcscd.state"
}

# The holder: takes the lock, reports, then lives as long as pcscd and the owner.
holder() {
  local ctl=$1 owner=$2 owner_start=$3 pid start
  exec 9>"$LOCK"
  if ! flock -w "$LOCK_WAIT" 9; then
    echo timeout >"$ctl/status"
    exit 1
  fi
  echo locked >"$ctl/status"
  # Wait for the starter to hand over pcscd (or give up).
  for _ in $(seq 600); do
    [ -f "$ctl/pcscd" ] && break
    [ -f "$ctl/abort" ] && exit 0
    sleep 0.1
  done
  [ -f "$ctl/pcscd" ] || exit 1
  read -r pid start <"$ctl/pcscd"
  while same_process "$pid" "$start"; do
    if [ "$owner" != none ] && ! same_process "$owner" "$owner_start"; then
      # The owner went away without stopping the rig: stop pcscd ourselves.
      kill_pid "$pid"
      rm -f "$STATE/pcscd.state"
      break
    fi
    sleep 0.5
  done
  rm -rf "$ctl"
}

write_conf() {
  # The vpcd driver keeps its two slots in library globals, so one driver instance serves one
  # reader entry. The second entry loads a private copy of the driver (a separate instance).
  mkdir -p "$STATE/reader.conf.d"
  cp -f "$(readlink -f "$VPCD_LIB")" "$STATE/libifdvpcd-2.so"
  cat >"$STATE/reader.conf.d/vpcd" <<EOF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      $VPCD_LIB
CHANNELID    0x8C7B

FRIENDLYNAME "Virtual PCD 2"
DEVICENAME   /dev/null:0x8C7D
LIBPATH      $STATE/libifdvpcd-2.so
CHANNELID    0x8C7D
EOF
}

# Closes every inherited descriptor above 2 (ctest's log and pipes must not live on in the
# background processes).
close_fds() {
  local fd
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    if [ "$fd" -gt 2 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
  done
}

clean_stale() {
  if read_state; then
    if same_process "$PCSCD_PID" "$PCSCD_START"; then
      log "stopping pcscd $PCSCD_PID left over by an earlier run of the rig"
      kill_pid "$PCSCD_PID"
    fi
    rm -f "$STATE/pcscd.state"
  fi
  local other
  other=$(pgrep -x pcscd || true)
  if [ -n "$other" ]; then
    log "a pcscd the rig did not start is running (pid $other); not touching it"
    return 1
  fi
  # No pcscd runs: its socket and pid file are stale.
  rm -f "$RUN_DIR/pcscd.comm" "$RUN_DIR/pcscd.pid" "$RUN_DIR/pcscd.pub" 2>/dev/null || true
  local p
  for p in "${PORTS[@]}"; do
    if port_listening "$p"; then
      log "port $p is already in use"
      return 1
    fi
  done
}

cmd_start() {
  local owner=$1 owner_start=none ctl status="" pid start
  if [ "$owner" != none ] && ! owner_start=$(starttime "$owner"); then
    log "owner $owner is not running"
    return 2
  fi
  mkdir -p "$STATE"
  ctl=$(mktemp -d /tmp/kelvanor-rig-start.XXXXXX)
  (close_fds; exec setsid bash "$0" __holder "$ctl" "$owner" "$owner_start") </dev/null >/dev/null 2>&1 &
  local holder_pid=$!
  log "waiting for the machine lock $LOCK (up to ${LOCK_WAIT}s)"
  while :; do
    [ -f "$ctl/status" ] && status=$(cat "$ctl/status")
    [ -n "$status" ] && break
    if ! [ -e "/proc/$holder_pid" ]; then status=dead; break; fi
    sleep 0.2
  done
  if [ "$status" != locked ]; then
    log "could not take the lock ($status)"
    rm -rf "$ctl"
    return 1
  fi
  if ! clean_stale; then
    touch "$ctl/abort"
    return 1
  fi
  write_conf
  : >"$STATE/pcscd.log"
  (close_fds; exec setsid pcscd -f -a -c "$STATE/reader.conf.d") </dev/null >>"$STATE/pcscd.log" 2>&1 &
  pid=$!
  start=$(starttime "$pid")
  echo "$pid $start" >"$ctl/pcscd"
  cat >"$STATE/pcscd.state" <<EOF
PCSCD_PID=$pid
PCSCD_START=$start
HOLDER_PID=$holder_pid
HOLDER_START=$(starttime "$holder_pid" || echo gone)
OWNER=$owner
EOF
  # Ready when its socket exists and every vpcd port listens.
  local ok=0 p
  for _ in $(seq 100); do
    if ! [ -e "/proc/$pid" ]; then break; fi
    ok=1
    [ -S "$RUN_DIR/pcscd.comm" ] || ok=0
    for p in "${PORTS[@]}"; do port_listening "$p" || ok=0; done
    [ $ok = 1 ] && break
    sleep 0.1
  done
  if [ $ok != 1 ]; then
    log "pcscd did not come up; its log:"
    tail -n 20 "$STATE/pcscd.log" >&2 || true
    kill_pid "$pid"
    rm -f "$STATE/pcscd.state"
    return 1
  fi
  log "pcscd $pid running (log: $STATE/pcscd.log)"
}

cmd_stop() {
  local owner=$1
  if ! read_state; then
    log "no pcscd of the rig is running"
    return 0
  fi
  if [ "$OWNER" != "$owner" ]; then
    log "the running rig belongs to owner $OWNER, not $owner; leaving it alone"
    return 0
  fi
  if same_process "$PCSCD_PID" "$PCSCD_START"; then kill_pid "$PCSCD_PID"; fi
  rm -f "$STATE/pcscd.state"
  # The holder sees pcscd gone and frees the lock.
  for _ in $(seq 50); do
    same_process "$HOLDER_PID" "$HOLDER_START" || break
    sleep 0.1
  done
  log "pcscd stopped"
}

cmd_status() {
  if read_state && same_process "$PCSCD_PID" "$PCSCD_START"; then
    echo "running pid=$PCSCD_PID owner=$OWNER log=$STATE/pcscd.log"
  else
    echo "stopped"
    return 1
  fi
}

# Sets OWNER_ARG from the arguments of start/stop, in this shell, so that a wrong command
# line stops the script before anything is started or locked.
parse_owner() {
  OWNER_ARG=$PPID
  while [ $# -gt 0 ]; do
    case $1 in
      --owner)
        if [ $# -lt 2 ]; then log "--owner needs a PID or none"; exit 2; fi
        case $2 in
          none) ;;
          *[!0-9]* | '') log "--owner takes a PID or none, not '$2'"; exit 2 ;;
        esac
        OWNER_ARG=$2
        shift 2
        ;;
      *) log "unknown argument $1"; exit 2 ;;
    esac
  done
}

case ${1:-} in
  start) shift; parse_owner "$@"; cmd_start "$OWNER_ARG" ;;
  stop) shift; parse_owner "$@"; cmd_stop "$OWNER_ARG" ;;
  status)
    if [ $# -gt 1 ]; then log "unknown argument $2"; exit 2; fi
    cmd_status
    ;;
  __holder) shift; holder "$@" ;;
  *) echo "usage: $0 start|stop [--owner PID|none] | status" >&2; exit 2 ;;
esac
