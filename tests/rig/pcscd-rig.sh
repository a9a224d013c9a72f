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
# machine's namespace (a rig of another user's included: start refuses while one serves the
# machine's socket), and starting it takes the user's lock pcscd.lock in the user's rig folder.
#
# The user's rig folder (process.sh: rig_user_dir) holds the locks all rigs of one user share:
# /run/user/<uid>/kelvanor-rig when the user has that runtime folder, else the per-user folder
# /tmp/kelvanor-rig-uid<uid> (KELVANOR_RIG_USER_DIR names another). It and the state folder are
# the user's own or not used: start makes them 0700 and refuses a folder that is a link, belongs
# to another user or can be written by one (rig_own_dir), so no other user can plant a file or a
# link the rig opens, nor hold a lock it waits for.
#
# The readers' card side is guarded (vpcd_guard.c, built by start into the state folder with
# the system's C compiler and preloaded into pcscd): the vpcd driver would listen on every
# interface and take any connection as the card; with the guard the readers listen on
# 127.0.0.1 only and take a card only from a process of the user who runs the rig. Another
# local user can still connect to a reader's port and be turned away (and keep that reader
# busy so), never present a card.
#
# `start` first takes the rig's lock ($STATE/rig.lock, or the user's pcscd.lock above), waiting
# up to KELVANOR_RIG_LOCK_WAIT seconds (default 600), so two runs of one build tree wait for each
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
# KELVANOR_RIG_FIRST_READER names the first pair in place of "Virtual PCD" (its readers are then
# "<name> 00 00" and "<name> 00 01"): a private rig's readers with a name a test chooses, any
# UTF-8 text without a double quote or a line end.
#
# pcscd is the one on PATH, else where Debian puts it (/usr/sbin, which the PATH of a user other
# than root lacks); KELVANOR_PCSCD names another. Start fails before it waits for any lock when
# there is none.
#
# We never touch a pcscd we did not start: a pcscd left over by a crashed run of ours is
# recognised by the PID and start time we recorded.
#
# `stop` also ends the virtual cards started for this state folder (rig.sh up, and so demo.sh):
# each has a record $STATE/card-<n>.pid, "PID STARTTIME", and a card that still runs with that
# PID and start time is ended, whatever became of pcscd; a record that names no such process is
# only removed. A card left running would go on dialling the readers' old ports, where any
# local user may listen once this rig has let them go (the card itself plays only to a
# listener of its own user: tests/vcard/vpcd.h).
set -euo pipefail

# shellcheck source=process.sh
. "$(dirname "$0")/process.sh"

RIG_DIR=$(cd "$(dirname "$0")" && pwd)
STATE=${KELVANOR_RIG_STATE:-$RIG_DEFAULT_STATE}
USER_DIR=$(rig_user_dir)
MACHINE_LOCK=$USER_DIR/pcscd.lock # the form without a namespace: one rig of this user at a time
PORTS_LOCK=$USER_DIR/ports.lock   # held only while a rig of this user picks its ports and binds them
GUARD_SOURCE=$RIG_DIR/vpcd_guard.c
VPCD_LIB=${KELVANOR_VPCD_LIB:-/usr/lib/pcsc/drivers/serial/libifdvpcd.so}
DRIVERS_DIR=/usr/lib/pcsc/drivers
LOCK_WAIT=${KELVANOR_RIG_LOCK_WAIT:-600}
RUN_DIR=/run/pcscd
NAMED_PORT=35963 # the readers' historic ports 35963 .. 35966 stay free (tests name readers by them)
READERS=${KELVANOR_RIG_READERS:-4}
case $READERS in 2 | 4 | 6 | 8) ;; *) echo "pcscd-rig: KELVANOR_RIG_READERS is 2, 4, 6 or 8" >&2; exit 2 ;; esac
FIRST_READER=${KELVANOR_RIG_FIRST_READER:-Virtual PCD}
case $FIRST_READER in *'"'* | *$'\n'* | *$'\r'*)
  echo "pcscd-rig: KELVANOR_RIG_FIRST_READER holds a double quote or a line end" >&2; exit 2 ;;
esac

log() { echo "pcscd-rig: $*" >&2; }

# Sets PCSCD to the pcscd program the rig starts (by its path: the namespace's shell and setsid
# look nothing up); false, saying why, when there is none.
find_pcscd() {
  local p
  PCSCD=${KELVANOR_PCSCD:-}
  if [ -z "$PCSCD" ]; then
    PCSCD=$(command -v pcscd || true)
    for p in /usr/sbin/pcscd /sbin/pcscd; do
      if [ -z "$PCSCD" ] && [ -x "$p" ]; then PCSCD=$p; fi
    done
  fi
  if [ -z "$PCSCD" ]; then
    log "pcscd is not installed (neither on PATH nor in /usr/sbin): install the package pcscd" \
      "(scripts/install-deps.sh)"
    return 1
  fi
  if ! [ -x "$PCSCD" ] || [ -d "$PCSCD" ]; then
    log "pcscd $PCSCD is not a program that can be run"
    return 1
  fi
}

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

# True when every socket that listens on the local TCP port listens on 127.0.0.1 only.
port_on_loopback() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { n++; if ($2 != "0100007F" p) bad++ } END { exit !(n > 0 && bad == 0) }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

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

# Sets PCSCD_PID PCSCD_START HOLDER_PID HOLDER_START OWNER MODE PORT_BASE from the state file
# (read as data: only these keys, only plain values).
read_state() {
  local key value
  PCSCD_PID="" PCSCD_START="" HOLDER_PID="" HOLDER_START="" OWNER="" MODE="" PORT_BASE=""
  [ -f "$STATE/pcscd.state" ] || return 1
  while IFS='=' read -r key value; do
    [[ $value =~ ^[A-Za-z0-9_.-]*$ ]] || continue
    case $key in
      PCSCD_PID | PCSCD_START | HOLDER_PID | HOLDER_START | OWNER | MODE | PORT_BASE) printf -v "$key" '%s' "$value" ;;
    esac
  done <"$STATE/pcscd.state"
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

# The state folder and the user's rig folder: ours (rig_own_dir), the socket path short enough
# for a unix socket.
prepare_state() {
  rig_own_dir "$STATE" "the state folder" || return 1
  rig_own_dir "$USER_DIR" "the user's rig folder" || return 1
  local sock="$STATE/run/pcscd.comm"
  if [ ${#sock} -gt 107 ]; then
    log "the socket path $sock is longer than a unix socket allows (107); set KELVANOR_RIG_STATE"
    return 1
  fi
  mkdir -p "$STATE/no-drivers"
}

# The readers' guard (vpcd_guard.c) as a library in the state folder, built when it is missing
# or older than its source; sets GUARD.
build_guard() {
  GUARD=$STATE/vpcd-guard.so
  [ -f "$GUARD" ] && ! [ "$GUARD_SOURCE" -nt "$GUARD" ] && return 0
  if ! command -v cc >/dev/null; then
    log "no C compiler (cc) to build the readers' guard $GUARD_SOURCE with; install gcc"
    return 1
  fi
  if ! cc -shared -fPIC -O2 -Wall -Wextra -o "$GUARD.new" "$GUARD_SOURCE" -ldl >"$STATE/vpcd-guard.log" 2>&1; then
    log "the readers' guard does not build: $(cat "$STATE/vpcd-guard.log")"
    return 1
  fi
  mv -f "$GUARD.new" "$GUARD"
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
    name=$FIRST_READER port=$((base + 2 * (copy - 1)))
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
      bash -c 'echo $$ >"$1/pcscd.pid.rig"; LD_PRELOAD=$2 exec "$3" -f -a -c "$1/reader.conf.d"' pcscd "$STATE" "$GUARD" \
      "$PCSCD") \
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
    (close_fds; LD_PRELOAD=$GUARD exec setsid "$PCSCD" -f -a -c "$STATE/reader.conf.d") </dev/null >>"$STATE/pcscd.log" 2>&1 &
    PID=$!
  fi
  # Ready when its socket exists and our pcscd holds every vpcd port, on 127.0.0.1 only (the
  # guard is in effect: nothing else may listen on a reader's port).
  for _ in $(seq 100); do
    if ! [ -e "/proc/$PID" ]; then break; fi
    ok=1
    [ -S "$STATE/run/pcscd.comm" ] || ok=0
    for p in $(seq "$base" $((base + READERS - 1))); do port_held_by "$p" "$PID" || ok=0; done
    [ $ok = 1 ] && break
    sleep 0.1
  done
  if [ $ok = 1 ]; then
    for p in $(seq "$base" $((base + READERS - 1))); do
      port_on_loopback "$p" && continue
      log "the reader on port $p listens beyond 127.0.0.1: the readers' guard is not in effect"
      ok=0
    done
  fi
  [ $ok = 1 ] && return 0
  kill_pid "$PID"
  return 1
}

cmd_start() {
  local owner=$1 owner_start=none ctl status="" start lock base attempt why
  if [ "$owner" != none ] && ! owner_start=$(starttime "$owner"); then
    log "owner $owner is not running"
    return 2
  fi
  prepare_state || return 1
  find_pcscd || return 1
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
    if ! [ -w "$RUN_DIR" ] && { [ -e "$RUN_DIR" ] || ! [ -w "${RUN_DIR%/*}" ]; }; then
      # A user other than root: pcscd cannot make its socket there.
      log "the machine's socket folder $RUN_DIR can be written only by root: without a mount namespace" \
        "(for a user: a user namespace) the rig runs only as root"
      return 1
    fi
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
  if ! build_guard || ! clean_stale; then
    touch "$ctl/abort"
    return 1
  fi
  # Two rigs of this user starting at once must not pick the same ports: the pick and the bind
  # go under a short lock of the user's own (only the user's rigs hold it, each for a few
  # seconds). A rig of another user may still take a port between our pick and our bind: then
  # our pcscd does not hold it and the check in launch tries other ports.
  exec 8>>"$PORTS_LOCK"
  flock -w 60 8 || log "the ports lock $PORTS_LOCK is still held after 60 s; going on without it"
  PID="" why=""
  for attempt in 1 2 3; do
    if ! base=$(pick_ports); then
      why="found no $READERS free consecutive ports"
      log "$why"
      break
    fi
    if launch "$base"; then break; fi
    PID=""
    log "pcscd did not come up on ports $base..$((base + READERS - 1)) (attempt $attempt); its log:"
    tail -n 20 "$STATE/pcscd.log" >&2 || true
    why=$(grep -v '^[[:space:]]*$' "$STATE/pcscd.log" | tail -n 1 || true)
    why=${why:-pcscd $PCSCD ended without a word}
  done
  exec 8>&-
  if [ -z "$PID" ]; then
    # The cause again, last and in one line: what a caller shows first.
    log "pcscd did not come up: $why"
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

# Ends the cards the state folder's records name (see the top), and removes the records and
# the cards' control sockets.
stop_cards() {
  local record pid start _
  for record in "$STATE"/card-*.pid; do
    [ -f "$record" ] || continue
    pid="" start=""
    read -r pid start _ <"$record" || true
    if [[ $pid =~ ^[0-9]+$ && $start =~ ^[0-9]+$ ]] && same_process "$pid" "$start"; then
      kill_pid "$pid"
      log "card $pid stopped (${record##*/})"
    fi
    rm -f "$record" "${record%.pid}.sock"
  done
}

cmd_stop() {
  local owner=$1
  if ! read_state; then
    stop_cards
    log "no pcscd of the rig is running"
    return 0
  fi
  if [ "$OWNER" != "$owner" ]; then
    log "the running rig belongs to owner $OWNER, not $owner; leaving it alone"
    return 0
  fi
  stop_cards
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
  local base
  base=$(sed -n 's/^KELVANOR_VPCD_PORT_BASE=\([0-9]\{1,5\}\)$/\1/p' "$STATE/rig.env" 2>/dev/null || true)
  if ! running || [ -z "$base" ]; then
    log "no pcscd of the rig is running (state $STATE)"
    return 1
  fi
  printf 'export PCSCLITE_CSOCK_NAME=%q\nexport KELVANOR_VPCD_PORT_BASE=%s\n' "$STATE/run/pcscd.comm" "$base"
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

# What stop, status and env read comes from the state folder: only from one of the user's own.
state_checked() { rig_own_dir "$STATE" "the state folder" check || exit 1; }

case ${1:-} in
  start) shift; parse_owner "$@"; cmd_start "$OWNER_ARG" ;;
  stop) shift; parse_owner "$@"; state_checked; cmd_stop "$OWNER_ARG" ;;
  status) shift; no_more "$@"; state_checked; cmd_status ;;
  env) shift; no_more "$@"; state_checked; cmd_env ;;
  __holder) shift; holder "$@" ;;
  *) echo "usage: $0 start|stop [--owner PID|none] | status | env" >&2; exit 2 ;;
esac
