# shellcheck shell=bash
# Shared part of the PKCS#11 benchmarks (sourced by bench.sh, bench-peer.sh and multicard.sh).
#
#   bench_build DIR TARGET... the benchmark's programs built in the build tree DIR (configured as
#                             the scripts configure build/release when it is not yet:
#                             RelWithDebInfo, the tests' targets on); nothing is built with
#                             BENCH_BUILT=1, as when the tree's own pkcs11_bench target built them
#   bench_need PROGRAM...     stops the run, naming the first of the files that is missing
#   bench_setup [BUILD_DIR]   the programs of a build (default $KELVANOR_BUILD_DIR, then
#                             build/release): exports KELVANOR_PKCS11_MODULE, KELVANOR_VCARD, ...;
#                             a sanitized build is said (its cost would count against the module)
#                             and its runtime goes to KELVANOR_PRELOAD; with BENCH_BASELINE_MODULE=SO
#                             (another build's module) a copy of SO beside ours (removed when the
#                             script ends), and BENCH_BASELINE_MODULE names that copy from then on
#                             (BENCH_BASELINE_FROM the module given): see bench_stage_baseline
#   bench_rig_start           a rig of the benchmark's own (tests/rig/pcscd-rig.sh: its own state
#                             folder, socket and ports), taken down when the script ends; the
#                             module's data folder (readers.conf) is one of the rig's, made as
#                             the desktop programs make it for a user, never the real home's
#   bench_hyperfine JSON [OPTION...] -- CMD...   the process time of CMD in ms (hyperfine,
#                             2 warm-up runs, BENCH_RUNS runs, default 20): their mean, or
#                             BENCH_STAT=median; OPTION... more of hyperfine's, e.g. --prepare
#   bench_cachesvc LOG READER...  (in a peer script, after lib.sh) the card-state service of
#                             KELVANOR_CACHESVC on this session bus, the cards in READER... marked
#                             as read by the monitor (stopped with the peer's other processes)
#   bench_alternate JSON A B  the process times of two command lines (strings, as hyperfine takes
#                             them) in BENCH_ROUNDS rounds (default 5) of BENCH_ROUND_RUNS runs
#                             each (default 10, 1 warm-up), A and B one after the other in every
#                             round, so that a change of the machine's pace falls on both: "A B
#                             ratio low high", the means over the rounds of each round's median
#                             (BENCH_ROUND_STAT=mean for the means) in ms and the median of the
#                             rounds' ratios A / B with their lowest and highest
#   rounds_summary            reads "a b" pairs (one round a line) on stdin: the same five figures
#   ratio A B                 A / B with two decimals, "-" when either is missing
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_ROOT=$(cd "$BENCH_DIR/../.." && pwd)

bench_build() {
  local dir configure=()
  dir=$(realpath -m "$1")
  shift
  [ -z "${BENCH_BUILT:-}" ] || return 0
  [ -f "$dir/CMakeCache.txt" ] || configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  # shellcheck source=../../scripts/build.sh
  (cd "$BENCH_ROOT" && . scripts/build.sh && build_tree "$dir" "$@" -- "${configure[@]}" -DKELVANOR_TESTS=ON) >&2 ||
    { echo "bench: the build of $* in $dir failed" >&2; exit 1; }
}

bench_need() {
  local file
  for file in "$@"; do
    [ -e "$file" ] || { echo "bench: $file is missing (its build tree: $BENCH_BUILD)" >&2; exit 1; }
  done
}

bench_setup() {
  BENCH_BUILD=$(cd "${1:-${KELVANOR_BUILD_DIR:-$BENCH_ROOT/build/release}}" && pwd)
  export KELVANOR_PKCS11_MODULE=$BENCH_BUILD/pkcs11/kelvanor-pkcs11.so
  export KELVANOR_VCARD=$BENCH_BUILD/tests/vcard/kelvanor-vcard
  export KELVANOR_P11SIGN=$BENCH_BUILD/tests/pkcs11/p11sign
  export KELVANOR_PCSC_FLOOR=$BENCH_BUILD/tests/pkcs11_bench/pcsc_floor
  export KELVANOR_LINE_FLOOR=$BENCH_BUILD/tests/pkcs11_bench/line_floor
  export KELVANOR_LOG_UNWRITTEN=$BENCH_BUILD/tests/pkcs11_bench/liblog_unwritten.so
  export KELVANOR_P11LIST=$BENCH_BUILD/tests/pkcs11_bench/p11list
  if [ -n "${BENCH_BASELINE_MODULE:-}" ] && [ -z "${BENCH_BASELINE_FROM:-}" ]; then bench_stage_baseline; fi
  if grep -q "^KELVANOR_SANITIZE:BOOL=ON" "$BENCH_BUILD/CMakeCache.txt" 2>/dev/null; then
    echo "bench: $BENCH_BUILD is a sanitized build; its figures are not the module's" >&2
    local compiler
    compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BENCH_BUILD/CMakeCache.txt")
    KELVANOR_PRELOAD=$("$compiler" -print-file-name=libclang_rt.asan-x86_64.so)
    export KELVANOR_PRELOAD
  fi
}

# The module decides whether a process on the bus (the card-state store above all) is a
# program of the suite by where the module itself lies: beside the installed programs, or in
# a build tree, whose programs it then trusts (platform/notify/peer.cpp). A copy of another
# build's module kept anywhere else trusts none of them, so it reads every card itself while
# ours takes what the store holds: its column would time another path. The baseline is
# therefore run from a copy in the folder of our module, judged exactly as ours is.
bench_stage_baseline() {
  local from folder
  from=$(realpath -e "$BENCH_BASELINE_MODULE" 2>/dev/null) ||
    { echo "bench: no baseline module $BENCH_BASELINE_MODULE" >&2; exit 1; }
  folder=$(dirname "$(realpath -e "$KELVANOR_PKCS11_MODULE")") ||
    { echo "bench: build the module first ($KELVANOR_PKCS11_MODULE)" >&2; exit 1; }
  BENCH_BASELINE_STAGED=$(mktemp --suffix=.so "$folder/kelvanor-pkcs11-baseline.XXXXXX")
  trap bench_cleanup EXIT
  install -m 0755 "$from" "$BENCH_BASELINE_STAGED"
  export BENCH_BASELINE_FROM=$from BENCH_BASELINE_MODULE=$BENCH_BASELINE_STAGED
}

# The script's end: the rig stopped (when bench_rig_start started it), the baseline's copy removed.
bench_cleanup() {
  if [ -n "${BENCH_RIG_STARTED:-}" ]; then
    bash "$BENCH_ROOT/tests/rig/pcscd-rig.sh" stop || true
    rm -rf "$KELVANOR_RIG_STATE"
  fi
  if [ -n "${BENCH_BASELINE_STAGED:-}" ]; then rm -f "$BENCH_BASELINE_STAGED"; fi
}

bench_rig_start() {
  KELVANOR_RIG_STATE=$(mktemp -d /tmp/kelvanor-benchrig.XXXXXX)
  export KELVANOR_RIG_STATE
  BENCH_RIG_STARTED=1
  trap bench_cleanup EXIT
  unset KELVANOR_VPCD_PORT_BASE
  # Without the folder the module keeps no readers.conf and every process learns the
  # reader's APDU size from 200 bytes again (the key directories in seven reads, not three).
  export XDG_DATA_HOME=$KELVANOR_RIG_STATE/data
  mkdir -p "$XDG_DATA_HOME/kelvanor"
  bash "$BENCH_ROOT/tests/rig/pcscd-rig.sh" start
}

bench_hyperfine() {
  local json=$1 options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  hyperfine -N --warmup 2 --runs "${BENCH_RUNS:-20}" "${options[@]}" --export-json "$json" "$(printf '%q ' "$@")" >&2
  /usr/bin/python3 -c 'import json, sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0][sys.argv[2]] * 1000))' \
    "$json" "${BENCH_STAT:-mean}"
}

bench_cachesvc() {
  local log=$1 reader args=()
  shift
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || p11_fail "KELVANOR_CACHESVC needs a session bus"
  for reader in "$@"; do args+=(--card-read "$reader"); done
  # The stand-in serves the store's channel: the module trusts it as the store.
  export KELVANOR_PEER_PROGRAMS=$KELVANOR_CACHESVC
  p11_bg "$KELVANOR_CACHESVC" "${args[@]}" >"$log" 2>&1
  for _ in $(seq 50); do
    grep -q '^ready' "$log" && return 0
    sleep 0.1
  done
  p11_fail "the cache service: $(cat "$log")"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }

bench_alternate() {
  local json=$1 a=$2 b=$3 round
  for round in $(seq "${BENCH_ROUNDS:-5}"); do
    hyperfine -N --warmup 1 --runs "${BENCH_ROUND_RUNS:-10}" --export-json "$json" "$a" "$b" >&2
    /usr/bin/python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))["results"]; s = sys.argv[2]; print("%.3f %.3f" % (r[0][s] * 1000, r[1][s] * 1000))' \
      "$json" "${BENCH_ROUND_STAT:-median}"
  done | rounds_summary
}

rounds_summary() {
  /usr/bin/python3 -c '
import statistics, sys
pairs = [tuple(map(float, line.split())) for line in sys.stdin if line.strip()]
if not pairs or any(b <= 0 for _, b in pairs):
    sys.exit("rounds_summary: no rounds")
ratios = sorted(a / b for a, b in pairs)
print("%.3f %.3f %.2f %.2f %.2f" % (statistics.mean(a for a, _ in pairs), statistics.mean(b for _, b in pairs),
                                    statistics.median(ratios), ratios[0], ratios[-1]))'
}
