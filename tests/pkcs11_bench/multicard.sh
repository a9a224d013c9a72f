#!/usr/bin/env bash
# The multi-card benchmark (not a test): our module with 1, 4 and 8 virtual ZARN cards
# (KELVANOR_TOVU) over pcscd, beside SoftHSM2 with as many tokens, in one run on one machine.
#
#   tests/pkcs11_bench/multicard.sh [BUILD_DIR]   (or: cmake --build BUILD_DIR --target pkcs11_bench_multicard)
#
# For each N: the process time (hyperfine, the median of BENCH_RUNS runs, default 10; BENCH_STAT=mean
# for the mean) of `pkcs11-tool -L` cold
# (the card-state store started empty before each run, as after the cards were put in) and warm
# (the store holding what an earlier process read), and of one process doing C_GetSlotList +
# C_GetTokenInfo for every token (p11list, warm); with the card commands of one such process
# (all cards, counted by the virtual cards). Then a least-squares line time = fixed + N × per card
# for every column and how far each point lies from it.
#
# Cold C_Initialize: the time of C_Initialize alone, in the process (p11list's own clock, where
# the module reads its cards), the median of BENCH_RUNS runs each after the store was started
# empty, beside SoftHSM2's C_Initialize with as many tokens and beside the floor of one card's
# cold listing measured in the same run (listing_floor.cpp: a bare PC/SC client that sends what a
# cold listing of one card needs, PACE included); with each N's time per card against that floor
# and against one card's time; beside them the floor of the N cards read at once by N such
# clients (threads of one process), what this rig allows, and one card's floor in a fresh process
# (the floor's first run in a new process, the median of BENCH_RUNS processes: OpenSSL's and
# OpenPACE's first use counted in, as every new process of ours pays them). MULTICARD_LOG=1 also
# lists the first card's commands of a cold `pkcs11-tool -L` (the virtual card's "apdus log") on
# stderr; MULTICARD_TRACE=DIR writes timelines of a cold and a warm listing process and of a fresh
# floor to DIR (send_trace.c, preloaded; build the send_trace target). With store_trips built
# (tests/monitor), one card's cold C_Initialize is also timed with a store that has answered
# another process's request first, as a store that has run a while has. Each N's cold C_Initialize
# also with logging on beside logging off, the two taking turns run by run (with
# BENCH_BASELINE_MODULE=SO, another build's module such as main's, that one's two as well in the
# same turns: a before and after in one run; SO runs from a copy beside our module, and the run
# stops unless the two take the store's copy of the cards alike (store_path); MULTICARD_FUTEX=1
# also counts the futex calls of one such process of each, logging on and off, with strace).
# For the first count, the commands of cold `pkcs11-tool -L` processes without a session bus
# (BENCH_NOBUS_RUNS, default 5, each after the cards were put in again, readers.conf first
# without the readers' entries) and the reader's entry after them, beside the cold -L with the store. Ours runs on a session bus of its own
# with the monitor's store (KELVANOR_CACHESVC, as bench.sh); the rig has eight readers
# (KELVANOR_RIG_READERS=8). BUILD_DIR as for bench.sh: a build without the sanitizers, where the
# programs above are built first.
#
# The peers take turns for each N (SoftHSM2 first for 1 and 4, ours first for 2 and 8), each N a
# run of its own of each peer, so a change of the machine's load over the run falls on both.
#
# Inner forms: multicard.sh --peer softhsm|ours (RESULT lines for the counts in MULTICARD_COUNTS),
# multicard.sh --fresh-store WORK (the store started again empty: hyperfine's --prepare for the cold
# runs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench-lib.sh"
COUNTS=${MULTICARD_COUNTS:-1 4 8}
# The run's first count: the one-card rows (timelines, the fresh floor, the warmed store) are
# measured for it alone. Each peer process is given one count, so the run tells it this one.
export MULTICARD_FIRST=${MULTICARD_FIRST:-${COUNTS%% *}}
export BENCH_RUNS=${BENCH_RUNS:-10} BENCH_STAT=${BENCH_STAT:-median}
RUNS=$BENCH_RUNS

# The rig's reader n: two per copy of the vpcd driver ("Virtual PCD", "Virtual PCD 2", ...).
reader_name() {
  local copy=$(($1 / 2 + 1)) slot=$(($1 % 2))
  if [ $copy = 1 ]; then echo "Virtual PCD 00 0$slot"; else echo "Virtual PCD $copy 00 0$slot"; fi
}

# The card-state store of WORK (its PID in WORK/store.pid) stopped and started again, empty,
# with the cards of the readers in WORK/readers marked as read by the monitor.
fresh_store() {
  local work=$1 pid reader args=()
  if [ -s "$work/store.pid" ]; then
    pid=$(cat "$work/store.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      if ! [ -e "/proc/$pid" ] || [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ]; then break; fi
      sleep 0.02
    done
  fi
  while IFS= read -r reader; do args+=(--card-read "$reader"); done <"$work/readers"
  setsid "$KELVANOR_CACHESVC" "${args[@]}" </dev/null >"$work/store.log" 2>&1 &
  echo $! >"$work/store.pid"
  for _ in $(seq 100); do
    grep -q '^ready' "$work/store.log" && return 0
    sleep 0.05
  done
  echo "multicard: the card-state store did not start: $(cat "$work/store.log")" >&2
  return 1
}

# The end of our peer's run: the store goes too, then lib.sh's cleanup with the run's exit code.
stop_store() {
  local rc=$?
  if [ -s "$P11_WORK/store.pid" ]; then kill -TERM "$(cat "$P11_WORK/store.pid")" 2>/dev/null || true; fi
  # p11_cleanup takes the code from $?: set it without errexit, which would end the script
  # here, before the cards and the folder go, when the run failed.
  trap - ERR
  set +e
  (exit $rc)
  p11_cleanup
}

# The median of the "C_Initialize X ms" that RUNS runs of a listing print; each run after
# PREPARE (a command line, or empty).
init_median() {
  local prepare=$1 i out times=()
  shift
  for ((i = 0; i < RUNS; i++)); do
    if [ -n "$prepare" ]; then $prepare; fi
    out=$("$@") || p11_fail "$* (C_Initialize run $i)"
    times+=("$(sed -n 's/.*C_Initialize \([0-9.]*\) ms.*/\1/p' <<<"$out")")
  done
  median "${times[@]}"
}

# The cold C_Initialize with logging on (the logs folder made before the run, removed after it)
# and off, taking turns run by run, each after the store was started empty: "on off", the medians.
# The command's last word is the module; with BENCH_BASELINE_MODULE (another build's module, e.g.
# main's) that one's two in the same turns as well, the two modules first by turns: "on off
# baseline-on baseline-off".
init_logging_pair() {
  local logs=${XDG_DATA_HOME:-$HOME/.local/share}/kelvanor/logs i mode module out modules=("${@: -1}") turn
  local -A times=()
  [ -n "${BENCH_BASELINE_MODULE:-}" ] && modules+=("$BENCH_BASELINE_MODULE")
  for ((i = 0; i < RUNS; i++)); do
    turn=("${modules[@]}")
    if ((i % 2)); then turn=("${modules[@]:1}" "${modules[0]}"); fi
    for module in "${turn[@]}"; do
      for mode in off on; do
        fresh_store "$P11_WORK"
        if [ "$mode" = on ]; then mkdir -p "$logs"; fi
        out=$("${@:1:$#-1}" "$module") || p11_fail "$* (C_Initialize run $i, $module, logging $mode)"
        rm -rf "$logs"
        times[$module $mode]+=" $(sed -n 's/.*C_Initialize \([0-9.]*\) ms.*/\1/p' <<<"$out")"
      done
    done
  done
  for module in "${modules[@]}"; do
    # shellcheck disable=SC2086 # the times, one word each
    echo -n "$(median ${times[$module on]}) $(median ${times[$module off]}) "
  done
  echo
}

# The futex calls of one cold listing process (strace -c -f: the process and its threads) with
# logging on or off: futex_calls on|off CMD...
futex_calls() {
  local logs=${XDG_DATA_HOME:-$HOME/.local/share}/kelvanor/logs mode=$1
  shift
  fresh_store "$P11_WORK"
  if [ "$mode" = on ]; then mkdir -p "$logs"; fi
  strace -f -c -e trace=futex -o "$P11_WORK/futex.txt" "$@" >/dev/null || p11_fail "$* under strace"
  rm -rf "$logs"
  awk '$NF == "futex" { print $4 }' "$P11_WORK/futex.txt"
}

median() { /usr/bin/python3 -c 'import statistics, sys; print("%.2f" % statistics.median(map(float, sys.argv[1:])))' "$@"; }

card_sock() { if [ "$1" = 0 ]; then echo "$P11_WORK/card.sock"; else echo "$P11_WORK/card$1.sock"; fi; }
card() { "$KELVANOR_VCARD" --control "$(card_sock "$1")" --send "$2"; }

# The commands all of the first N cards received since the last call (the counters start again).
apdus_since() {
  local i total=0 line
  for ((i = 0; i < $1; i++)); do
    line=$(card "$i" "apdus reset")
    total=$((total + $(sed -n 's/.*apdus=\([0-9]*\).*/\1/p' <<<"$line")))
  done
  echo "$total"
}

peer_softhsm() {
  local n have=1 list=(pkcs11-tool --module "$P11_MODULE" -L) plist=("$KELVANOR_P11LIST" --module "$P11_MODULE")
  for n in $COUNTS; do
    while [ $have -lt "$n" ]; do
      softhsm2-util --init-token --free --label "kelvanor-test-$have" --pin "$P11_PIN" --so-pin "$P11_SO_PIN" \
        >/dev/null || p11_fail "softhsm2-util --init-token"
      have=$((have + 1))
    done
    # SoftHSM2 also lists the free slot's uninitialised token.
    "${plist[@]}" --expect $((n + 1)) >&2 || p11_fail "SoftHSM2 does not list $n tokens and the free slot"
    result "list_$n" "$(bench_hyperfine "$P11_WORK/list.json" -- "${list[@]}")"
    result "plist_$n" "$(bench_hyperfine "$P11_WORK/plist.json" -- "${plist[@]}")"
    result "init_$n" "$(init_median "" "${plist[@]}")"
  done
}

# A cold `pkcs11-tool -L` of the first N cards in processes that have no session bus (a server,
# ssh, a container: no card-state store), BENCH_NOBUS_RUNS of them (default 5), each after the
# cards were put in again, starting from readers.conf without the readers' entries: the
# commands of each (all cards) and the first reader's entry after the last. readers.conf and
# the store are then as before, for the rows that follow.
nobus_listings() {
  local n=$1 i run conf=$XDG_DATA_HOME/kelvanor/readers.conf keys counts=()
  keys=$(sed 's/ [^ ]*$//' "$P11_WORK/readers" | sort -u)
  cp "$conf" "$P11_WORK/readers.conf.kept"
  awk -v keys="$keys" 'BEGIN { split(keys, k, "\n"); for (i in k) drop[k[i]] = 1 }
    !(substr($0, 1, index($0, "=") - 1) in drop)' "$P11_WORK/readers.conf.kept" >"$conf.new"
  mv "$conf.new" "$conf"
  for ((run = 1; run <= ${BENCH_NOBUS_RUNS:-5}; run++)); do
    for ((i = 0; i < n; i++)); do card "$i" remove >/dev/null && card "$i" insert >/dev/null; done
    for ((i = 0; i < n; i++)); do card "$i" "wait-powered 15000" >/dev/null || p11_fail "card $i did not come back"; done
    sleep 2 # pcscd's reader poll
    apdus_since "$n" >/dev/null
    env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kelvanor-bus "${list[@]}" >/dev/null 2>&1 ||
      p11_fail "pkcs11-tool -L without a session bus ($n cards)"
    if [ -n "${MULTICARD_LOG:-}" ]; then card 0 "apdus log" | tr '|' '\n' >&2; fi
    counts+=("$(apdus_since "$n")")
  done
  result "nobus_apdus" "${counts[*]}"
  result "nobus_conf" "$(awk -v k="$(head -1 <<<"$keys")" 'index($0, k "=") == 1 { print substr($0, length(k) + 2) }' "$conf")"
  mv "$P11_WORK/readers.conf.kept" "$conf"
  fresh_store "$P11_WORK"
}

# Whether a module takes what the card-state store holds: the commands the first N cards
# receive in a cold listing (the store started empty) and in a warm one after it, and "store"
# when the warm one sends fewer, else "cards" (the module reads every card itself):
# "store|cards COLD WARM". The listing's command line with the module last, then N.
store_path() {
  local n=${*: -1} cold warm
  local list=("${@:1:$#-1}")
  fresh_store "$P11_WORK"
  apdus_since "$n" >/dev/null
  "${list[@]}" >/dev/null || p11_fail "${list[*]} (cold, the path check)"
  cold=$(apdus_since "$n")
  "${list[@]}" >/dev/null || p11_fail "${list[*]} (warm, the path check)"
  warm=$(apdus_since "$n")
  if [ "$warm" -lt "$cold" ]; then echo "store $cold $warm"; else echo "cards $cold $warm"; fi
}

peer_ours() {
  local n i started=1 per_card prefix=() list plist _
  trap stop_store EXIT
  if [ -n "${KELVANOR_PRELOAD:-}" ]; then prefix=(env LD_PRELOAD="$KELVANOR_PRELOAD" ASAN_OPTIONS=detect_leaks=0); fi
  list=("${prefix[@]}" pkcs11-tool --module "$P11_MODULE" -L)
  plist=("${prefix[@]}" "$KELVANOR_P11LIST" --module "$P11_MODULE")
  per_card=$("${plist[@]}" | sed -n 's/^tokens \([0-9]*\).*/\1/p')
  [ "${per_card:-0}" -gt 0 ] || p11_fail "no token on the first card"
  for n in $COUNTS; do
    for ((; started < n; started++)); do
      p11_bg "$KELVANOR_VCARD" --model KELVANOR_TOVU --ext zarn --port $((KELVANOR_VPCD_PORT_BASE + started)) \
        --control "$(card_sock $started)" </dev/null >"$P11_WORK/card$started.log" 2>&1
      p11_show_on_fail "$P11_WORK/card$started.log"
    done
    : >"$P11_WORK/readers"
    for ((i = 0; i < n; i++)); do
      for _ in $(seq 50); do
        [ -S "$(card_sock $i)" ] && break
        sleep 0.1
      done
      card "$i" "wait-powered 15000" >/dev/null || p11_fail "card $i did not come up"
      reader_name "$i" >>"$P11_WORK/readers"
    done
    # The module leaves a card the monitor has not read yet alone: the store marks every card.
    fresh_store "$P11_WORK"
    # pcscd polls its readers: wait until the module lists every card's tokens.
    for _ in $(seq 60); do
      "${plist[@]}" --expect $((n * per_card)) >/dev/null 2>&1 && break
      sleep 0.5
    done
    "${plist[@]}" --expect $((n * per_card)) >&2 || p11_fail "the module does not list the $n cards' tokens"

    # A reader in use for a while has learnt its APDU size (readers.conf): a few cold
    # listings teach it before anything is counted or timed (only a cold one reads files
    # large enough to teach it).
    for _ in 1 2 3 4 5; do
      fresh_store "$P11_WORK"
      "${plist[@]}" >/dev/null || p11_fail "p11list (teaching the readers)"
    done

    # The baseline's column times the path ours takes: both take the store's copy of the
    # cards, or both read the cards themselves (where the module lies decides whether it
    # trusts the store: bench-lib.sh, bench_stage_baseline).
    if [ -n "${BENCH_BASELINE_MODULE:-}" ]; then
      local path_ours path_base
      read -r -a path_ours < <(store_path "${plist[@]}" "$n")
      read -r -a path_base < <(store_path "${plist[@]:0:${#plist[@]}-1}" "$BENCH_BASELINE_MODULE" "$n")
      result "path_ours_$n" "${path_ours[0]}:${path_ours[1]}/${path_ours[2]}"
      result "path_base_$n" "${path_base[0]}:${path_base[1]}/${path_base[2]}"
      [ "${path_ours[0]}" = "${path_base[0]}" ] ||
        p11_fail "the baseline takes another path than ours ($n card(s); commands of a cold listing / a warm one" \
          "after it): ours ${path_ours[0]} (${path_ours[1]} / ${path_ours[2]}), the baseline ${path_base[0]}" \
          "(${path_base[1]} / ${path_base[2]}): its column would not be comparable"
    fi

    # The card commands of one process each: cold -L, warm -L, the listing process.
    fresh_store "$P11_WORK"
    apdus_since "$n" >/dev/null
    "${list[@]}" >/dev/null || p11_fail "pkcs11-tool -L (cold, $n cards)"
    if [ -n "${MULTICARD_LOG:-}" ]; then card 0 "apdus log" | tr '|' '\n' >&2; fi
    if [ -n "${MULTICARD_TRACE:-}" ] && [ "$n" = "$MULTICARD_FIRST" ]; then
      # Timelines of a cold and a warm listing process and of the floor's first run in a fresh
      # process (send_trace.c); the counters start again after them.
      mkdir -p "$MULTICARD_TRACE"
      fresh_store "$P11_WORK"
      SEND_TRACE_OUT=$MULTICARD_TRACE/cold.txt LD_PRELOAD=$SEND_TRACE "${plist[@]}" >&2 || p11_fail "p11list traced"
      SEND_TRACE_OUT=$MULTICARD_TRACE/warm.txt LD_PRELOAD=$SEND_TRACE "${plist[@]}" >&2 || p11_fail "p11list traced"
      SEND_TRACE_OUT=$MULTICARD_TRACE/floor.txt LD_PRELOAD=$SEND_TRACE "$KELVANOR_LISTING_FLOOR" \
        --reader "$(reader_name 0)" --runs 1 >&2 || p11_fail "listing_floor traced"
      echo "multicard: timelines in $MULTICARD_TRACE (cold.txt, warm.txt, floor.txt)" >&2
      fresh_store "$P11_WORK"
      apdus_since "$n" >/dev/null
      "${list[@]}" >/dev/null || p11_fail "pkcs11-tool -L (cold, $n cards)"
    fi
    result "cold_apdus_$n" "$(apdus_since "$n")"
    "${list[@]}" >/dev/null || p11_fail "pkcs11-tool -L (warm, $n cards)"
    result "warm_apdus_$n" "$(apdus_since "$n")"
    "${plist[@]}" >/dev/null || p11_fail "p11list ($n cards)"
    result "plist_apdus_$n" "$(apdus_since "$n")"
    if [ "$n" = "$MULTICARD_FIRST" ]; then nobus_listings "$n"; fi

    result "cold_$n" "$(bench_hyperfine "$P11_WORK/cold.json" \
      --prepare "bash $here/multicard.sh --fresh-store $P11_WORK" -- "${list[@]}")"
    result "warm_$n" "$(bench_hyperfine "$P11_WORK/warm.json" -- "${list[@]}")"
    result "plist_$n" "$(bench_hyperfine "$P11_WORK/plist.json" -- "${plist[@]}")"
    # The store started again as for the cold -L runs (hyperfine's --prepare).
    result "init_cold_$n" "$(init_median "bash $here/multicard.sh --fresh-store $P11_WORK" "${plist[@]}")"
    local logged
    read -r -a logged < <(init_logging_pair "${plist[@]}")
    result "init_log_on_$n" "${logged[0]}"
    result "init_log_off_$n" "${logged[1]}"
    if [ -n "${BENCH_BASELINE_MODULE:-}" ]; then
      result "init_log_base_on_$n" "${logged[2]}"
      result "init_log_base_off_$n" "${logged[3]}"
    fi
    if [ -n "${MULTICARD_FUTEX:-}" ]; then
      local mode
      for mode in on off; do
        result "futex_${mode}_$n" "$(futex_calls "$mode" "${plist[@]}")"
        if [ -n "${BENCH_BASELINE_MODULE:-}" ]; then
          result "futex_base_${mode}_$n" "$(futex_calls "$mode" "${plist[@]:0:${#plist[@]}-1}" "$BENCH_BASELINE_MODULE")"
        fi
      done
    fi
    if [ "$n" = "$MULTICARD_FIRST" ] && [ -x "$KELVANOR_STORE_TRIPS" ]; then
      result "init_warmed" "$(init_median "bash $here/multicard.sh --warmed-store $P11_WORK" "${plist[@]}")"
    fi
    # One card's floor, and the N cards' read at once, in this run: a client of its own,
    # between the module's processes.
    local floor all=()
    floor=$("$KELVANOR_LISTING_FLOOR" --reader "$(reader_name 0)" --runs "$RUNS") || p11_fail "listing_floor"
    result "floor_$n" "$(sed -n 's/^RESULT listing_floor_ms //p' <<<"$floor")"
    result "floor_apdus_$n" "$(sed -n 's/^RESULT listing_floor_apdus //p' <<<"$floor")"
    if [ "$n" = "$MULTICARD_FIRST" ]; then
      # The same floor in a fresh process each time (its first run): what a new process pays
      # on top, OpenSSL's and OpenPACE's first use, which the runs above pay once for all.
      local fresh=()
      for ((i = 0; i < RUNS; i++)); do
        floor=$("$KELVANOR_LISTING_FLOOR" --reader "$(reader_name 0)" --runs 1) || p11_fail "listing_floor (fresh)"
        fresh+=("$(sed -n 's/^RESULT listing_floor_ms //p' <<<"$floor")")
      done
      result "floor_fresh" "$(median "${fresh[@]}")"
    fi
    for ((i = 0; i < n; i++)); do all+=(--reader "$(reader_name "$i")"); done
    floor=$("$KELVANOR_LISTING_FLOOR" "${all[@]}" --runs "$RUNS") || p11_fail "listing_floor (N = $n)"
    result "floor_all_$n" "$(sed -n 's/^RESULT listing_floor_ms //p' <<<"$floor")"
  done
}

case ${1:-} in
  --fresh-store)
    fresh_store "$2"
    exit
    ;;
  --warmed-store)
    # As --fresh-store, then one request of another process answered (store_trips: the
    # monitor's mark of the first reader, read only), as a store that has run a while has.
    fresh_store "$2"
    "$KELVANOR_STORE_TRIPS" --first-only >/dev/null || { echo "multicard: the store did not answer store_trips" >&2; exit 1; }
    exit
    ;;
  --peer)
    . "$here/../pkcs11/clients/lib.sh"
    p11_start --peer "$2"
    result() { echo "RESULT $1 $2"; }
    "peer_$2"
    exit
    ;;
esac

build_dir=${1:-${KELVANOR_BUILD_DIR:-$BENCH_ROOT/build/release}}
bench_build "$build_dir" kelvanor-pkcs11 kelvanor-vcard p11list listing_floor kelvanor-monitor-store send_trace \
  store_trips
bench_setup "$build_dir"
export KELVANOR_LISTING_FLOOR=$BENCH_BUILD/tests/pkcs11_bench/listing_floor
export SEND_TRACE=$BENCH_BUILD/tests/pkcs11_bench/libsend_trace.so
export KELVANOR_STORE_TRIPS=$BENCH_BUILD/tests/monitor/store_trips
if [ -n "${MULTICARD_TRACE:-}" ] && ! [ -f "$SEND_TRACE" ]; then
  echo "multicard: MULTICARD_TRACE needs $SEND_TRACE (build the send_trace target)" >&2
  exit 1
fi
bench_need "$KELVANOR_PKCS11_MODULE" "$KELVANOR_VCARD" "$KELVANOR_P11LIST" "$KELVANOR_LISTING_FLOOR" \
  "$BENCH_BUILD/monitor/kelvanor-monitor-store"
if [ -n "${MULTICARD_FUTEX:-}" ] && ! command -v strace >/dev/null; then
  echo "multicard: MULTICARD_FUTEX needs strace (apt-get install strace)" >&2
  exit 1
fi
export KELVANOR_RIG_READERS=8
bench_rig_start
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

declare -A soft ours
out=$(mktemp /tmp/kelvanor-multicard.XXXXXX)
export KELVANOR_CACHESVC=${KELVANOR_CACHESVC:-$BENCH_BUILD/monitor/kelvanor-monitor-store}
# The test stand-in serves the store's channel too: a module of the build tree trusts it as the
# store (the monitor's store, a program of that tree, it trusts anyway), as in bench_cachesvc.
export KELVANOR_PEER_PROGRAMS=$KELVANOR_CACHESVC
run_softhsm() {
  MULTICARD_COUNTS=$1 bash "$0" --peer softhsm >"$out" || { echo "multicard: the SoftHSM2 run failed (N = $1)" >&2; exit 1; }
  while read -r tag name value; do [ "$tag" = RESULT ] && soft[$name]=$value; done <"$out"
}
run_ours() {
  MULTICARD_COUNTS=$1 dbus-run-session -- bash "$0" --peer ours >"$out" || { echo "multicard: our run failed (N = $1)" >&2; exit 1; }
  while read -r tag name value; do [ "$tag" = RESULT ] && ours[$name]=$value; done <"$out"
}
turn=0
for n in $COUNTS; do
  if [ $((turn % 2)) = 0 ]; then run_softhsm "$n"; run_ours "$n"; else run_ours "$n"; run_softhsm "$n"; fi
  turn=$((turn + 1))
done
rm -f "$out"

echo
echo "Multi-card benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, load average $load_before at the start," \
  "$(cut -d' ' -f1-3 /proc/loadavg) at the end; ours = kelvanor-pkcs11 on N virtual KELVANOR_TOVU cards over pcscd"
echo "ms per process ($BENCH_STAT of $RUNS), in brackets the card commands of one such process (all cards):"
printf '%3s %16s %16s %16s %12s %12s %10s %10s\n' N "ours -L cold" "ours -L warm" "ours listing" \
  "SoftHSM2 -L" "S. listing" "warm/S." "list/S."
for n in $COUNTS; do
  printf '%3s %16s %16s %16s %12s %12s %10s %10s\n' "$n" \
    "${ours[cold_$n]:--} (${ours[cold_apdus_$n]:--})" "${ours[warm_$n]:--} (${ours[warm_apdus_$n]:--})" \
    "${ours[plist_$n]:--} (${ours[plist_apdus_$n]:--})" "${soft[list_$n]:--}" "${soft[plist_$n]:--}" \
    "$(ratio "${ours[warm_$n]:-}" "${soft[list_$n]:-}")" "$(ratio "${ours[plist_$n]:-}" "${soft[plist_$n]:-}")"
done

echo
echo "Cold C_Initialize, ms in the process ($BENCH_STAT of $RUNS, the store empty before each of ours), beside the floor" \
  "of one card's cold listing (a bare PC/SC client, the same run; its commands in brackets):"
printf '%3s %8s %14s %10s %13s %11s %16s %11s %9s %8s\n' N "ours" "floor 1 card" "ours/card" "per card/fl." \
  "N / 1 card" "floor N at once" "ours/fl. N" "SoftHSM2" "ours/S."
first=$MULTICARD_FIRST
for n in $COUNTS; do
  per_card=$(awk -v t="${ours[init_cold_$n]:-}" -v n="$n" 'BEGIN { if (t == "") print "-"; else printf "%.2f", t / n }')
  printf '%3s %8s %14s %10s %13s %11s %16s %11s %9s %8s\n' "$n" "${ours[init_cold_$n]:--}" \
    "${ours[floor_$n]:--} (${ours[floor_apdus_$n]:--})" "$per_card" "$(ratio "$per_card" "${ours[floor_$n]:-}")" \
    "$(ratio "${ours[init_cold_$n]:-}" "${ours[init_cold_$first]:-}")" "${ours[floor_all_$n]:--}" \
    "$(ratio "${ours[init_cold_$n]:-}" "${ours[floor_all_$n]:-}")" "${soft[init_$n]:--}" \
    "$(ratio "${ours[init_cold_$n]:-}" "${soft[init_$n]:-}")"
done
echo "(goals: per card / floor <= 1.3, the most cards / one card <= 2; ours sends ${ours[cold_apdus_$first]:--} commands" \
  "for $first card(s) against the floor's ${ours[floor_apdus_$first]:--} a card)"
echo "Cold C_Initialize with logging on (the logs folder there) beside logging off, taking turns run by run" \
  "(median of $RUNS each, the store empty before each run)${BENCH_BASELINE_FROM:+; then the same for the baseline $BENCH_BASELINE_FROM (run from a copy beside ours) in the same turns}:"
for n in $COUNTS; do
  printf '%3s %8s on %8s off %6s' "$n" "${ours[init_log_on_$n]:--}" "${ours[init_log_off_$n]:--}" \
    "$(ratio "${ours[init_log_on_$n]:-}" "${ours[init_log_off_$n]:-}")"
  if [ -n "${ours[init_log_base_on_$n]:-}" ]; then
    printf '   baseline %8s on %8s off %6s' "${ours[init_log_base_on_$n]}" "${ours[init_log_base_off_$n]}" \
      "$(ratio "${ours[init_log_base_on_$n]}" "${ours[init_log_base_off_$n]}")"
  fi
  echo
  if [ -n "${ours[path_ours_$n]:-}" ]; then
    echo "    the path of each (card commands of a cold listing / a warm one after it): ours ${ours[path_ours_$n]}," \
      "the baseline ${ours[path_base_$n]}"
  fi
  if [ -n "${ours[futex_on_$n]:-}" ]; then
    echo "    futex calls of one such listing process (strace -c -f), logging on / off: ${ours[futex_on_$n]} /" \
      "${ours[futex_off_$n]}${ours[futex_base_on_$n]:+; baseline ${ours[futex_base_on_$n]} / ${ours[futex_base_off_$n]:-}}"
  fi
done
echo "Cold pkcs11-tool -L of $first card(s) without a session bus, ${BENCH_NOBUS_RUNS:-5} processes each after the card(s)" \
  "were put in again, readers.conf without the entry at first: ${ours[nobus_apdus]:--} commands (with the store:" \
  "${ours[cold_apdus_$first]:--}); the reader's entry after them: ${ours[nobus_conf]:--}"
echo "One card's floor in a fresh process (its first run, $BENCH_STAT of $RUNS processes): ${ours[floor_fresh]:--} ms;" \
  "ours for $first card(s) / it: $(ratio "${ours[init_cold_$first]:-}" "${ours[floor_fresh]:-}")"
echo "Cold C_Initialize of $first card(s) with a store that has answered another process before (store_trips):" \
  "${ours[init_warmed]:--} ms; / the floor $(ratio "${ours[init_warmed]:-}" "${ours[floor_$first]:-}")," \
  "/ the fresh floor $(ratio "${ours[init_warmed]:-}" "${ours[floor_fresh]:-}")"

# fit LABEL VALUE_1 VALUE_2 VALUE_4 VALUE_8: least squares value = fixed + N × per card, and each
# point's distance from the line (its value minus the line's, and that in % of the line's).
fit() {
  local label=$1
  shift
  awk -v label="$label" -v counts="$COUNTS" -v values="$*" 'BEGIN {
    k = split(counts, n, " "); split(values, t, " ")
    for (i = 1; i <= k; i++) { if (t[i] == "-" || t[i] == "") { printf "%-20s (missing values)\n", label; exit } sn += n[i]; st += t[i] }
    mn = sn / k; mt = st / k
    for (i = 1; i <= k; i++) { sxy += (n[i] - mn) * (t[i] - mt); sxx += (n[i] - mn) ^ 2 }
    b = sxy / sxx; a = mt - b * mn
    line = sprintf("%-20s %9.2f %9.2f ", label, a, b)
    for (i = 1; i <= k; i++) { f = a + b * n[i]; line = line sprintf(" %+8.2f (%+5.1f%%)", t[i] - f, f != 0 ? 100 * (t[i] - f) / f : 0) }
    print line
  }'
}
column() {  # the values of one figure for every N, "-" where missing
  local -n of=$1
  local n out=()
  for n in $COUNTS; do out+=("${of[$2$n]:--}"); done
  echo "${out[*]}"
}

# A line needs two counts at least.
[ "$(wc -w <<<"$COUNTS")" -ge 2 ] || exit 0
echo
echo "Least squares: value = fixed + N × per card; each point's distance from the line (N = ${COUNTS// /, }):"
printf '%-20s %9s %9s  %s\n' "" fixed "per card" "distance from the line"
# shellcheck disable=SC2046
{
  fit "ours -L cold, ms" $(column ours cold_)
  fit "ours -L warm, ms" $(column ours warm_)
  fit "ours listing, ms" $(column ours plist_)
  fit "ours C_Init. cold, ms" $(column ours init_cold_)
  fit "SoftHSM2 -L, ms" $(column soft list_)
  fit "SoftHSM2 listing, ms" $(column soft plist_)
  fit "APDUs -L cold" $(column ours cold_apdus_)
  fit "APDUs -L warm" $(column ours warm_apdus_)
  fit "APDUs listing" $(column ours plist_apdus_)
}
