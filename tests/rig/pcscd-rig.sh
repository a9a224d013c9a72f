#!/usr/bin/env bash
# Starts and stops the test rig's pcscd: a pcscd of our own, started as a child with a private
# reader configuration (vpcd readers), and stopped by its PID.
#
#   pcscd-rig.sh start [--owner PID|--owner none]   start pcscd (waits for this rig's lock)
#   pcscd-rig.sh stop  [--owner PID|--owner none]   stop the pcscd this owner started
#   pcscd-rig.sh status
#   pcscd-rig.sh env                                 `export` lines for a shell: eval "$(... env)"
#
# Everything of one rig lives in its state folder KELVANOR_RIG_STATE (default
# /tmp/kelvanor-rig-uid<uid>; CTest gives every build tree its own). pcscd serves a socket of its own there: it runs in a
# mount namespace of its own (unshare --mount, or unshare --user --map-root-user --mount
# without root) in which /run/pcscd is the folder $STATE/run, and its clients reach it with
# PCSCLITE_CSOCK_NAME=$STATE/run/pcscd.comm. The machine's drivers folder is hidden from it, so
# it never claims a real USB reader. The vpcd readers listen on four consecutive free ports
# chosen at each start (below the kernel's ephemeral range, never 35963 .. 35966). So the
# machine's own pcscd and any number of rigs run side by side; $STATE/rig.env says where this
# one is:
#   PCSCLITE_CSOCK_NAME=$STATE/run/pcscd.comm
#   KELVANOR_VPCD_PORT_BASE=<port of the first reader>
#
# Where the machine cannot make such a namespace (or with KELVANOR_RIG_NAMESPACE=off), start
# says so and falls back to the machine's socket /run/pcscd/pcscd.comm ($STATE/run is then a
# link to /run/pcscd): only one such rig can run on the machine, no other pcscd may run in the
# machine's namespace, and starting it takes the machine-wide lock /tmp/kelvanor-pcscd.lock.
#
# `start` first takes the rig's lock ($STATE/rig.lock, or the machine lock above), waiting up
# to KELVANOR_RIG_LOCK_WAIT seconds (default 600), so two runs of one build tree wait for each
# other. A background holder keeps the lock while pcscd runs. The holder also watches the owner
# (by default the parent process, i.e. ctest): when the owner dies without calling stop, the
# holder stops pcscd and frees the lock. With `--owner none` (rig.sh) pcscd runs until
# `stop --owner none`.
#
# Readers (vpcd, card side connects to 127.0.0.1, port = KELVANOR_VPCD_PORT_BASE + n):
#   "Virtual PCD 00 00" n=0, "Virtual PCD 00 01" n=1,
#   "Virtual PCD 2 00 00" n=2, "Virtual PCD 2 00 01" n=3.
# KELVANOR_RIG_READERS=6 or 8 (for benchmarks; the tests use the four) adds pairs on the next
# ports: "Virtual PCD 3 00 00" n=4, "Virtual PCD 3 00 01" n=5, "Virtual PCD 4 00 00" n=6, ...
#
# We never touch a pcscd we did not start: a pcscd left over by a crashed run of ours is
# recognised by the PID and start time we recorded.
set -euo pipefail

# shellcheck source=process.sh
. "$(dirname "$0")/process.sh"

STATE=${KELVANOR_RIG_STATE:-$RIG_DEFAULT_STATE}
MACHINE_LOCK=/tmp/kelvanor-pcscd.lock
PORTS_LOCK=/tmp/kelvanor-rig-ports.lock # held only while a rig picks its ports and binds them
VPCD_LIB=${KELVANOR_VPCD_LIB:-/usr/lib/pcsc/drivers/serial/libifdvpcd.so}
DRIVERS_DIR=/usr/lib/pcsc/drivers
LOCK_WAIT=${KELVANOR_RIG_LOCK_WAIT:-600}
RUN_DIR=/run/pcscd
NAMED_PORT=35963 # the readers' historic ports 35963 .. 35966 stay free (tests name readers by them)
READERS=${KELVANOR_RIG_READERS:-4}
case $READERS in 2 | 4 | 6 | 8) ;; *) echo "pcscd-rig: KELVANOR_RIG_READERS is 2, 4, 6 or 8" >&2; exit 2 ;; esac

log() { echo "pcscd-rig: $*" >&2; }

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

# Inodes of the sockets on a local TCP port (IPv4 and IPv6); with "listen", only listening ones.
port_sockets() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" -v l="${2:-}" '$2 ~ p"$" && (l == "" || $4 == "0A") {print $10}' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

port_listening() { [ -n "$(port_sockets "$1" listen)" ]; }

# True when process PID holds the socket that listens on PORT (its descriptors cannot be read:
# true when anything listens there).
port_held_by() {
  local port=$1 pid=$2 inode fds
  fds=$(ls -l "/proc/$pid/fd" 2>/dev/null) || { port_listening "$port"; return; }
  for inode in $(port_sockets "$port" listen); do
    grep -q "socket:\[$inode\]" <<<"$fds" && return 0
  done
  return 1
}

read_state() {  # sets PCSCD_PID PCSCD_START HOLDER_PID HOLDER_START OWNER MODE PORT_BASE
  PCSCD_PID="" PCSCD_START="" HOLDER_PID="" HOLDER_START="" OWNER="" MODE="" PORT_BASE=""
  [ -f "$STATE/pcscd.state" ] || return 1
  # shellcheck disable=SC1091
  . "$STATE/pcscd.state"
}

# The holder: takes the lock, reports, then lives as long as pcscd and the owner.
holder() {
  local ctl=$1 owner=$2 owner_start=$3 lock=$4 pid start
  exec 9>"$lock"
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
      rm -f "$STATE/pcscd.state" "$STATE/rig.env"
      break
    fi
    sleep 0.5
  done
  rm -rf "$ctl"
}

# The state folder: ours, a real folder (not a link someone planted), its socket path short
# enough for a unix socket.
prepare_state() {
  if [ -L "$STATE" ]; then
    log "the state folder $STATE is a symbolic link; not using it"
    return 1
  fi
  mkdir -p "$STATE"
  if [ "$(stat -c %u "$STATE")" != "$(id -u)" ]; then
    log "the state folder $STATE belongs to another user"
    return 1
  fi
  local sock="$STATE/run/pcscd.comm"
  if [ ${#sock} -gt 107 ]; then
    log "the socket path $sock is longer than a unix socket allows (107); set KELVANOR_RIG_STATE"
    return 1
  fi
  mkdir -p "$STATE/no-drivers"
}

# What the namespace does before pcscd runs in it: /run/pcscd becomes the folder $1 (over a
# private /run when /run/pcscd does not exist), the drivers folder the empty folder $2. Then
# runs the rest of the arguments.
# shellcheck disable=SC2016
NS_SETUP='run=$1 nodrivers=$2; shift 2
set -e
if ! [ -d /run/pcscd ]; then
  case $run/ in /run/*) echo "$run is under /run, which a private /run would hide" >&2; exit 1 ;; esac
  mount -t tmpfs -o mode=0755 kelvanor-rig /run
  mkdir /run/pcscd
fi
mount --bind "$run" /run/pcscd
if [ -d '"$DRIVERS_DIR"' ]; then mount --bind "$nodrivers" '"$DRIVERS_DIR"'; fi
exec "$@"'

# Sets NS_ARGS to the unshare options that work here; false (and NS_WHY) when none does.
choose_namespace() {
  local args err
  NS_ARGS="" NS_WHY=""
  case ${KELVANOR_RIG_NAMESPACE:-auto} in
    off) NS_WHY="KELVANOR_RIG_NAMESPACE=off"; return 1 ;;
    auto) ;;
    *) log "KELVANOR_RIG_NAMESPACE is auto or off, not '${KELVANOR_RIG_NAMESPACE}'"; exit 2 ;;
  esac
  if ! command -v unshare >/dev/null; then
    NS_WHY="unshare (util-linux) is not installed"
    return 1
  fi
  for args in "--mount" "--user --map-root-user --mount"; do
    [ "$args" = --mount ] && [ "$(id -u)" != 0 ] && continue
    # shellcheck disable=SC2086
    if err=$(unshare $args --fork bash -c "$NS_SETUP" rig "$STATE/no-drivers" "$STATE/no-drivers" true 2>&1); then
      NS_ARGS=$args
      return 0
    fi
    NS_WHY="unshare $args: ${err:-failed}"
  done
  return 1
}

write_conf() {
  # The vpcd driver keeps its two slots in library globals, so one driver instance serves one
  # reader entry: each entry loads a private copy of the driver (the machine's drivers folder
  # is hidden from a pcscd in a namespace).
  local base=$1 copy name port
  mkdir -p "$STATE/reader.conf.d"
  rm -f "$STATE/reader.conf.d/"* "$STATE"/libifdvpcd-*.so
  for copy in $(seq $((READERS / 2))); do
    name="Virtual PCD" port=$((base + 2 * (copy - 1)))
    [ "$copy" = 1 ] || name="Virtual PCD $copy"
    cp -f "$(readlink -f "$VPCD_LIB")" "$STATE/libifdvpcd-$copy.so"
    printf 'FRIENDLYNAME "%s"\nDEVICENAME   /dev/null:0x%04X\nLIBPATH      %s\nCHANNELID    0x%04X\n\n' \
      "$name" "$port" "$STATE/libifdvpcd-$copy.so" "$port" >>"$STATE/reader.conf.d/vpcd"
  done
}

# A base port of $READERS consecutive ports nobody uses, below the kernel's ephemeral range.
pick_ports() {
  local low high base p free _
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  high=$((low - READERS))
  if [ $high -lt 21000 ]; then high=60000; fi
  for _ in $(seq 200); do
    base=$((20000 + ((RANDOM << 15 | RANDOM) % ((high - 20000) / READERS)) * READERS))
    [ $base -le $((NAMED_PORT + READERS - 1)) ] && [ $((base + READERS - 1)) -ge $NAMED_PORT ] && continue
    free=1
    for p in $(seq "$base" $((base + READERS - 1))); do
      [ -z "$(port_sockets "$p")" ] || { free=0; break; }
    done
    if [ $free = 1 ]; then
      echo "$base"
      return 0
    fi
  done
  return 1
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

# pcscd processes in the machine's mount namespace (a rig in a namespace of its own is not one).
machine_pcscd() {
  local pid mine
  mine=$(readlink /proc/self/ns/mnt)
  for pid in $(pgrep -x pcscd || true); do
    [ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" = "$mine" ] && echo "$pid"
  done
  return 0
}

clean_stale() {
  if read_state; then
    if same_process "$PCSCD_PID" "$PCSCD_START"; then
      if same_process "$HOLDER_PID" "$HOLDER_START"; then
        # Its holder lives (a run that took another lock, e.g. an older form of this script).
        log "the rig of $STATE is in use (pcscd $PCSCD_PID, holder $HOLDER_PID); not touching it"
        return 1
      fi
      log "stopping pcscd $PCSCD_PID left over by an earlier run of the rig"
      kill_pid "$PCSCD_PID"
    fi
    rm -f "$STATE/pcscd.state" "$STATE/rig.env"
  fi
  if [ "$RIG_MODE" = namespace ]; then
    [ -L "$STATE/run" ] && rm -f "$STATE/run" # the link of the fallback form
    mkdir -p "$STATE/run"
    rm -f "$STATE/run/pcscd.comm" "$STATE/run/pcscd.pid"
    return 0
  fi
  local other
  other=$(machine_pcscd | tr '\n' ' ')
  if [ -n "$other" ]; then
    log "a pcscd the rig did not start serves the machine's socket (pid ${other% }); not touching it"
    return 1
  fi
  # No pcscd runs here: its socket and pid file are stale.
  rm -f "$RUN_DIR/pcscd.comm" "$RUN_DIR/pcscd.pid" "$RUN_DIR/pcscd.pub" 2>/dev/null || true
  rm -rf "$STATE/run"
  ln -s "$RUN_DIR" "$STATE/run"
}

# Starts pcscd on ports from $1 on; sets PID. False when it does not come up with every
# reader on its port (the log tells why).
launch() {
  local base=$1 ok=0 p
  write_conf "$base"
  : >"$STATE/pcscd.log"
  rm -f "$STATE/pcscd.pid.rig"
  if [ "$RIG_MODE" = namespace ]; then
    # shellcheck disable=SC2086,SC2016
    (close_fds; exec setsid unshare $NS_ARGS --fork --kill-child=TERM bash -c "$NS_SETUP" rig "$STATE/run" \
      "$STATE/no-drivers" \
      bash -c 'echo $$ >"$1/pcscd.pid.rig"; exec pcscd -f -a -c "$1/reader.conf.d"' pcscd "$STATE") \
      </dev/null >>"$STATE/pcscd.log" 2>&1 &
    local wrapper=$!
    PID=""
    for _ in $(seq 100); do
      [ -s "$STATE/pcscd.pid.rig" ] && { PID=$(cat "$STATE/pcscd.pid.rig"); break; }
      [ -e "/proc/$wrapper" ] || break
      sleep 0.05
    done
    [ -n "$PID" ] || PID=$wrapper
  else
    (close_fds; exec setsid pcscd -f -a -c "$STATE/reader.conf.d") </dev/null >>"$STATE/pcscd.log" 2>&1 &
    PID=$!
  fi
  # Ready when its socket exists and our pcscd holds every vpcd port.
  for _ in $(seq 100); do
    if ! [ -e "/proc/$PID" ]; then break; fi
    ok=1
    [ -S "$STATE/run/pcscd.comm" ] || ok=0
    for p in $(seq "$base" $((base + READERS - 1))); do port_held_by "$p" "$PID" || ok=0; done
    [ $ok = 1 ] && break
    sleep 0.1
  done
  [ $ok = 1 ] && return 0
  kill_pid "$PID"
  return 1
}

cmd_start() {
  local owner=$1 owner_start=none ctl status="" start lock base attempt
  if [ "$owner" != none ] && ! owner_start=$(starttime "$owner"); then
    log "owner $owner is not running"
    return 2
  fi
  prepare_state || return 1
  if [ "$owner" != none ] && running && [ "$OWNER" = "$owner" ]; then
    # The same owner asks again (ctest --repeat runs the fixture's start twice): it has its rig.
    log "pcscd $PCSCD_PID of this owner is already running"
    return 0
  fi
  if choose_namespace; then
    RIG_MODE=namespace
    lock=${KELVANOR_RIG_LOCK:-$STATE/rig.lock}
  else
    RIG_MODE=machine
    log "this machine gives the rig no mount namespace of its own ($NS_WHY);" \
      "falling back to the machine's pcscd socket $RUN_DIR/pcscd.comm: one such rig at a time," \
      "and no other pcscd may run"
    lock=${KELVANOR_RIG_LOCK:-$MACHINE_LOCK}
  fi
  ctl=$(mktemp -d /tmp/kelvanor-rig-start.XXXXXX)
  (close_fds; exec setsid bash "$0" __holder "$ctl" "$owner" "$owner_start" "$lock") </dev/null >/dev/null 2>&1 &
  local holder_pid=$!
  log "waiting for the rig's lock $lock (up to ${LOCK_WAIT}s)"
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
  # Two rigs starting at once must not pick the same ports: the pick and the bind go under a
  # short machine-wide lock (a rig that cannot open it goes on without; the check below still
  # sees a port taken by another).
  local portlock=0
  if { exec 8>>"$PORTS_LOCK"; } 2>/dev/null || { exec 8<"$PORTS_LOCK"; } 2>/dev/null; then
    portlock=1
    flock -w 60 8 || true
  fi
  PID=""
  for attempt in 1 2 3; do
    if ! base=$(pick_ports); then
      log "found no $READERS free consecutive ports"
      break
    fi
    if launch "$base"; then break; fi
    PID=""
    log "pcscd did not come up on ports $base..$((base + READERS - 1)) (attempt $attempt); its log:"
    tail -n 20 "$STATE/pcscd.log" >&2 || true
  done
  [ $portlock = 0 ] || exec 8>&-
  if [ -z "$PID" ]; then
    touch "$ctl/abort"
    return 1
  fi
  start=$(starttime "$PID")
  echo "$PID $start" >"$ctl/pcscd"
  cat >"$STATE/pcscd.state" <<EOF
PCSCD_PID=$PID
PCSCD_START=$start
HOLDER_PID=$holder_pid
HOLDER_START=$(starttime "$holder_pid" || echo gone)
OWNER=$owner
MODE=$RIG_MODE
PORT_BASE=$base
EOF
  printf 'PCSCLITE_CSOCK_NAME=%q\nKELVANOR_VPCD_PORT_BASE=%s\n' "$STATE/run/pcscd.comm" "$base" >"$STATE/rig.env.new"
  mv -f "$STATE/rig.env.new" "$STATE/rig.env"
  log "pcscd $PID running ($RIG_MODE; socket $STATE/run/pcscd.comm; vpcd ports $base..$((base + READERS - 1));" \
    "log $STATE/pcscd.log)"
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
  rm -f "$STATE/pcscd.state" "$STATE/rig.env"
  # The holder sees pcscd gone and frees the lock.
  for _ in $(seq 50); do
    same_process "$HOLDER_PID" "$HOLDER_START" || break
    sleep 0.1
  done
  log "pcscd stopped"
}

running() { read_state && same_process "$PCSCD_PID" "$PCSCD_START"; }

cmd_status() {
  if running; then
    echo "running pid=$PCSCD_PID owner=$OWNER mode=${MODE:-machine} socket=$STATE/run/pcscd.comm" \
      "ports=${PORT_BASE:-?}..$((${PORT_BASE:-0} + READERS - 1)) log=$STATE/pcscd.log"
  else
    echo "stopped"
    return 1
  fi
}

cmd_env() {
  if ! running || ! [ -f "$STATE/rig.env" ]; then
    log "no pcscd of the rig is running (state $STATE)"
    return 1
  fi
  sed 's/^/export /' "$STATE/rig.env"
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

no_more() {
  if [ $# -gt 0 ]; then log "unknown argument $1"; exit 2; fi
}

case ${1:-} in
  start) shift; parse_owner "$@"; cmd_start "$OWNER_ARG" ;;
  stop) shift; parse_owner "$@"; cmd_stop "$OWNER_ARG" ;;
  status) shift; no_more "$@"; cmd_status ;;
  env) shift; no_more "$@"; cmd_env ;;
  __holder) shift; holder "$@" ;;
  *) echo "usage: $0 start|stop [--owner PID|none] | status | env" >&2; exit 2 ;;
esac
