#!/usr/bin/env bash
# securechannel_bench on a quiet machine, beside `stress -c $(nproc)` and pinned to one CPU
# (taskset), in turns with a second build's benchmark when one is given (main's, for a before
# and after): for each, the median of the PACE ratio (library / OpenPACE, both in the same run)
# over the runs, and the threads one run of the benchmark makes (strace, when installed).
#
#   tests/securechannel/bench/under-load.sh BENCH [OTHER_BENCH] [runs of each, default 7]
#
# A benchmark, not a test: the figures go to the README of the change, never into a check.
set -euo pipefail

bench=${1:?usage: under-load.sh BENCH [OTHER_BENCH] [runs]}
other=${2:-}
runs=${3:-7}
benches=("$bench")
[ -n "$other" ] && benches+=("$other")
args=(200 20 5)  # round trips, PACE runs, rounds

stress_group=
stop_stress() {
  [ -n "$stress_group" ] && kill -TERM -- "-$stress_group" 2>/dev/null || true
  stress_group=
}
trap stop_stress EXIT

# The PACE time of the library and the ratio of one run ("ms ratio"), or "failed".
pace_figures() {
  "$@" "${args[@]}" 2>/dev/null |
    awk '/^PACE/ { pace = 1 } pace && /library/ { ms = $2 } pace && /ratio/ { print ms, $2; exit }' || echo failed
}

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f (%.2f to %.2f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

measure() { # CONDITION PREFIX...: one line per benchmark
  local condition=$1 b i
  shift
  declare -A figures=()
  for ((i = 0; i < runs; i++)); do
    for b in "${benches[@]}"; do figures[$b]+="$(pace_figures "$@" "$b")"$'\n'; done
  done
  for b in "${benches[@]}"; do
    local rows
    rows=$(grep -v '^$' <<<"${figures[$b]}" | grep -v failed || true)
    printf '%-7s %-50s ratio %s, library %s ms, %d runs\n' "$condition" "$b" \
      "$(awk '{ print $2 }' <<<"$rows" | median)" "$(awk '{ print $1 }' <<<"$rows" | median)" "$(wc -l <<<"$rows")"
  done
}

for b in "${benches[@]}"; do
  if command -v strace >/dev/null; then
    trace=$(mktemp)
    strace -f -qq -e trace=clone,clone3 -o "$trace" "$b" "${args[@]}" >/dev/null
    echo "threads made by one run of $b: $(grep -c 'clone' "$trace")"
    rm -f "$trace"
  else
    echo "threads made: strace is not installed"
  fi
done

measure quiet
if command -v stress >/dev/null; then
  # Its own process group, ended with the script (and by itself after ten minutes).
  setsid stress -c "$(nproc)" -t 600 >/dev/null 2>&1 &
  stress_group=$!
  sleep 2
  echo "load beside stress: $(cut -d' ' -f1,4 /proc/loadavg)"
  measure stress
  stop_stress
else
  echo "stress is not installed (scripts/install-deps.sh)"
fi
# The first CPU this shell may use.
measure pinned taskset -c "$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')"
