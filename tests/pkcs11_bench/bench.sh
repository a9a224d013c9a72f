#!/usr/bin/env bash
# The PKCS#11 benchmark (not a test): our module on the virtual KELVANOR_TOVU card over pcscd
# beside SoftHSM2 doing the same, in one run on one machine, with the ratios ours / SoftHSM2.
#
#   tests/pkcs11_bench/bench.sh [BUILD_DIR]      (or: cmake --build BUILD_DIR --target pkcs11_bench)
#
# BUILD_DIR (default $KELVANOR_BUILD_DIR, then build/release) should be a build without the
# sanitizers: their cost would be counted against the module. The programs the benchmark runs
# are built there first (a tree not yet configured is made as the scripts make build/release),
# and a peer that fails ends the run with an error. pcscd is started for the run
# (tests/rig/pcscd-rig.sh, a rig of its own beside any other pcscd).
set -euo pipefail
# BENCH_CPUS=LIST (taskset's form, e.g. 3): the whole run on those CPUs, pcscd, the card, the
# bus, the store and both peers. On one CPU every process waits for the others' work, so a
# figure is the work of the whole path with no overlap between processes and no waiting for
# a sleeping CPU: steadier than the free run on a machine whose CPUs wake slowly.
if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench-lib.sh"
build_dir=${1:-${KELVANOR_BUILD_DIR:-$BENCH_ROOT/build/release}}
bench_build "$build_dir" kelvanor-pkcs11 kelvanor-vcard p11sign p11first pcsc_floor line_floor log_unwritten \
  kelvanor-monitor-store kelvanor-test-cachesvc
bench_setup "$build_dir"
bench_need "$KELVANOR_PKCS11_MODULE" "$KELVANOR_VCARD" "$KELVANOR_P11SIGN" "$KELVANOR_PCSC_FLOOR" \
  "$KELVANOR_LINE_FLOOR" "$KELVANOR_LOG_UNWRITTEN" "$BENCH_BUILD/tests/pkcs11_bench/p11first" \
  "$BENCH_BUILD/monitor/kelvanor-monitor-store"
bench_rig_start

# Each peer's RESULT lines; a peer that fails (its errors are above) ends the run: a table with
# its column empty or cut short is no result.
declare -A soft ours
results=$KELVANOR_RIG_STATE/results
bash "$here/bench-peer.sh" --peer softhsm >"$results" || { echo "bench: the SoftHSM2 run failed" >&2; exit 1; }
while read -r tag name value; do [ "$tag" = RESULT ] && soft[$name]=$value; done <"$results"
# Ours on a session bus of its own with the monitor's card-state store (KELVANOR_CACHESVC may
# name the test stand-in, tests/cache/kelvanor-test-cachesvc, instead).
export KELVANOR_CACHESVC=${KELVANOR_CACHESVC:-$BENCH_BUILD/monitor/kelvanor-monitor-store}
dbus-run-session -- bash "$here/bench-peer.sh" --peer ours >"$results" ||
  { echo "bench: our module's run failed" >&2; exit 1; }
while read -r tag name value; do [ "$tag" = RESULT ] && ours[$name]=$value; done <"$results"

echo
echo "PKCS#11 benchmark, $(date -u +%Y-%m-%d), $(nproc) cores${BENCH_CPUS:+ (the whole run on CPU $BENCH_CPUS)}; ours = kelvanor-pkcs11 on the virtual KELVANOR_TOVU card over pcscd"
printf '%-34s %12s %12s %10s\n' "" "ours" "SoftHSM2" "ratio"
for row in "list_ms|pkcs11-tool -L, ms per process" "sign_ec_ms|C_Sign ECDSA P-256, ms" "sign_rsa_ms|C_Sign RSA-2048, ms"; do
  key=${row%%|*}
  printf '%-34s %12s %12s %10s\n' "${row#*|}" "${ours[$key]:--}" "${soft[$key]:--}" "$(ratio "${ours[$key]:-}" "${soft[$key]:-}")"
done
# A row of our figures beside another's, taken in turns: LABEL OURS OTHER RATIO (result names).
turns_row() { printf '%-34s %12s %12s %10s\n' "$1" "${ours[$2]:--}" "${ours[$3]:--}" "${ours[$4]:--}"; }
if [ -n "${ours[list_alt_ratio]:-}" ]; then
  turns_row "pkcs11-tool -L, taking turns" list_alt_ms list_alt_softhsm_ms list_alt_ratio
  echo "  (-L taking turns: ${BENCH_ROUNDS:-5} rounds of ${BENCH_ROUND_RUNS:-10} runs of each, one after the other, each round's"
  echo "   ${BENCH_ROUND_STAT:-median}; the ratio is the median of the rounds' ratios, which went from ${ours[list_alt_range]/-/ to })"
fi
# The same with its note, which ends with the range of the rounds' ratios: ... RANGE NOTE.
turns_block() {
  turns_row "$1" "$2" "$3" "$4"
  echo "  ($6; the rounds' ratios went from ${ours[$5]/-/ to })"
}
if [ -n "${ours[first_sign_ratio]:-}" ]; then
  turns_block "first signature of a process, ms" first_sign_ms first_sign_softhsm_ms first_sign_ratio first_sign_range \
    "the whole pkcs11-tool --login --pin .. --sign process, ECDSA, taking turns as -L; goal: 1.3"
fi
if [ -n "${ours[login_phase_ratio]:-}" ]; then
  turns_block "login phase of that process, ms" login_phase_ms login_phase_softhsm_ms login_phase_ratio \
    login_phase_range "C_OpenSession + C_Login + C_FindObjects of a fresh process (p11first), taking turns"
  printf '%-34s %12s %12s\n' "  C_Login's CPU time, ms" "${ours[login_cpu_ms]:--}" "${ours[login_cpu_softhsm_ms]:--}"
fi
if [ -n "${ours[login_floor_ratio]:-}" ]; then
  turns_block "login phase against its floor, ms" login_phase_ms login_floor_ms login_floor_ratio login_floor_range \
    "floor: PACE with the CAN given, the SELECTs of the application and the DF and the VERIFY by OpenPACE's terminal in a fresh process (pcsc_floor), in the same rounds"
fi
if [ -n "${ours[login_floor_ms]:-}" ] && [ -n "${ours[first_sign_softhsm_ms]:-}" ]; then
  # SoftHSM2's whole process with its login phase replaced by the card's least: what a first
  # signature on the card cannot go below, in this run.
  floor=$(awk -v s="${ours[first_sign_softhsm_ms]}" -v f="${ours[login_floor_ms]}" -v l="${ours[login_phase_softhsm_ms]}" \
    'BEGIN { printf "%.3f", s + f - l }')
  printf '%-34s %12s %12s %10s\n' "first signature against its floor" "${ours[first_sign_ms]}" "$floor" \
    "$(ratio "${ours[first_sign_ms]}" "$floor")"
  echo "  (floor: SoftHSM2's process + the login's floor - SoftHSM2's login phase, $(ratio "$floor" "${ours[first_sign_softhsm_ms]}") times SoftHSM2's process)"
fi
echo "  (C_SignInit + C_Sign back to back in one session, after its first signature; over the whole run, its"
echo "   login and first signature counted in: ECDSA ${ours[sign_ec_run_ms]:--} / ${soft[sign_ec_run_ms]:--}, RSA ${ours[sign_rsa_run_ms]:--} / ${soft[sign_rsa_run_ms]:--} ms)"
if [ -n "${ours[sign_ec_log_ratio]:-}" ]; then
  printf '%-34s %12s %12s %10s\n' "" "logging on" "off" "ratio"
  printf '%-34s %12s %12s %10s\n' "C_Sign ECDSA P-256 with logging on" "${ours[sign_ec_log_ms]}" \
    "${ours[sign_ec_nolog_ms]}" "${ours[sign_ec_log_ratio]}"
  echo "  (ours, the same loop with the logs folder there, right after the one without it in each round; the ratio:"
  echo "   the median of the rounds' ratios, from ${ours[sign_ec_log_range]/-/ to }; ${ours[sign_ec_log_lines]:--} log lines a signature)"
  if [ -n "${ours[sign_ec_base_log_ratio]:-}" ]; then
    printf '%-34s %12s %12s %10s\n' "  the baseline's, on and off" "${ours[sign_ec_base_log_ms]}" \
      "${ours[sign_ec_base_nolog_ms]}" "${ours[sign_ec_base_log_ratio]}"
    echo "  (BENCH_BASELINE_MODULE=$BENCH_BASELINE_FROM, run from a copy beside ours; its loop off and on before our loop with logging on"
    echo "   in odd rounds, after it in even ones; the rounds' ratios went from ${ours[sign_ec_base_log_range]/-/ to })"
    printf '%-34s %12s %12s %10s\n' "  ours on / the baseline's on" "${ours[sign_ec_log_ms]}" "${ours[sign_ec_base_log_ms]}" \
      "${ours[sign_ec_on_base_ratio]}"
    echo "  (the median of the rounds' ratios, from ${ours[sign_ec_on_base_range]/-/ to })"
  fi
  if [ -n "${ours[sign_ec_unwritten_ratio]:-}" ]; then
    printf '%-34s %12s %12s %10s\n' "  its lines' writes left out" "${ours[sign_ec_unwritten_ms]}" \
      "${ours[sign_ec_nolog_ms]}" "${ours[sign_ec_unwritten_ratio]}"
    echo "  (the logging-on loop once more, each line's write(2) answered without writing it (log_unwritten.c): all of"
    echo "   the logging but the writes; the rounds' ratios went from ${ours[sign_ec_unwritten_range]/-/ to })"
  fi
  if [ -n "${ours[sign_ec_log_floor_ms]:-}" ]; then
    printf '%-34s %12s %12s %10s\n' "  against its floor" "${ours[sign_ec_log_ms]}" "${ours[sign_ec_log_floor_ms]}" \
      "${ours[sign_ec_log_floor_ratio]}"
    echo "  (floor: off + its lines written again one write(2) each in the logs folder, ${ours[line_floor_us]} us a line)"
  fi
fi
echo
echo "Signatures against their floor (the card's signing + one pcscd round trip for the PSO; OpenPACE's terminal),"
echo "and a PIN verification + signature against a bare PC/SC client's (VERIFY FF, VERIFY, MSE SET, PSO in one transaction):"
printf '%-34s %12s %12s %10s %14s %12s\n' "" "ours" "floor" "ratio" "APDUs per sign" "range"
for row in "ec|C_Sign ECDSA P-256, ms" "rsa|C_Sign RSA-2048, ms"; do
  key=${row%%|*}
  printf '%-34s %12s %12s %10s %14s %12s\n' "${row#*|}" "${ours[sign_${key}_ms]:--}" "${ours[floor_${key}_ms]:--}" \
    "${ours[floor_${key}_ratio]:--}" "${ours[sign_${key}_apdus]:--}" "${ours[floor_${key}_range]:--}"
done
printf '%-34s %12s %12s %10s %14s %12s\n' "PIN verify + C_Sign ECDSA, ms" "${ours[verify_sign_store_ms]:--}" \
  "${ours[verify_sign_floor_ms]:--}" "${ours[verify_sign_ratio]:--}" "${ours[verify_sign_apdus]:--}" "${ours[verify_sign_range]:--}"
printf '%-34s %12s %12s %10s %14s %12s\n' "  the same without a session bus" "${ours[verify_sign_none_ms]:--}" \
  "${ours[verify_sign_floor_ms]:--}" "${ours[verify_sign_none_ratio]:--}" "" "${ours[verify_sign_none_range]:--}"
echo "  (C_Logout + C_Login + C_FindObjects + C_SignInit + C_Sign per round, with the card-state store / with no"
echo "   session bus; ${BENCH_ROUNDS:-5} rounds, the three one after the other in each; ratio: the median of the rounds' ratios)"
echo
echo "Card commands of pkcs11-tool -L, counted by the virtual card (shared cache: ${ours[cache]:--}; our -L above is warm):"
printf '  cold (first process after insertion): %s APDUs\n' "${ours[list_cold_apdus]:--}"
printf '  warm (the next process):              %s APDUs\n' "${ours[list_warm_apdus]:--}"
printf '  cold, no session bus (each process):   %s APDUs; readers.conf after them: %s\n' \
  "${ours[list_nobus_apdus]:--}" "${ours[list_nobus_conf]:--}"
if [ -n "${ours[list_warm_store]:-}" ]; then
  printf '  requests to the card-state service:   cold %s, warm %s\n' "${ours[list_cold_store]}" "${ours[list_warm_store]}"
fi
if [ -n "${ours[list_nocert_ms]:-}" ]; then
  echo
  echo "Warm pkcs11-tool -L (ours) with a key that has no certificate, against the same when every key has one:"
  printf '%-34s %12s %12s %10s\n' "" "no cert." "all cert." "ratio"
  printf '%-34s %12s %12s %10s\n' "warm pkcs11-tool -L, ms" "${ours[list_nocert_ms]}" "${ours[list_cert_ms]}" \
    "$(ratio "${ours[list_nocert_ms]}" "${ours[list_cert_ms]}")"
  printf '%-34s %12s %12s\n' "warm pkcs11-tool -L, APDUs" "${ours[list_nocert_apdus]:--}" "${ours[list_cert_apdus]:--}"
fi
echo
echo "Card commands of one process (C_Initialize .. C_Sign), counted by the virtual card (shared cache: ${ours[cache]:--}):"
printf '  cold (first process after insertion): %s APDUs, %s of them READ BINARY\n' "${ours[cold_apdus]:--}" "${ours[cold_reads]:--}"
printf '  warm (the next process):              %s APDUs, %s of them READ BINARY\n' "${ours[warm_apdus]:--}" "${ours[warm_reads]:--}"
