#!/usr/bin/env bash
# One peer's figures for the PKCS#11 benchmark (bench.sh runs it for both peers and prints the
# ratios): "RESULT name value" lines.
#
#   bench-peer.sh --peer softhsm|ours
#
# Environment as for tests/pkcs11/clients (KELVANOR_PKCS11_MODULE, KELVANOR_VCARD,
# KELVANOR_P11SIGN, KELVANOR_PRELOAD); BENCH_SIGNS signatures per loop (default 200), BENCH_RUNS
# runs of pkcs11-tool -L (default 20).
set -euo pipefail
. "$(dirname "$0")/../pkcs11/clients/lib.sh"
. "$(dirname "$0")/bench-lib.sh"
p11_start "$@"
p11_provision >/dev/null
signs=${BENCH_SIGNS:-200}
runs=${BENCH_RUNS:-20}
result() { echo "RESULT $1 $2"; }

# The card-state service (ours, KELVANOR_CACHESVC on this session bus): it marks the card as
# read by the monitor, as the monitor does once a card is in; `cachesvc_start` starts it
# empty, stopping the one before.
cachesvc_start() {
  [ -n "${CACHESVC_PID:-}" ] && p11_stop_pid "$CACHESVC_PID"
  CACHESVC_PID=
  [ -n "${KELVANOR_CACHESVC:-}" ] || return 1
  bench_cachesvc "$P11_WORK/cachesvc.log" "$P11_READER"
  CACHESVC_PID=$P11_BG_PID
}

# The process time of `pkcs11-tool -L` (mean of the runs, after two warm-up runs). Ours runs
# warm: the card-state service holds what the first run read of the card; and beside SoftHSM2's
# -L in rounds (a token of its own, made here), the two taking turns (bench_alternate).
if [ "$P11_PEER" = ours ]; then cachesvc_start || true; fi
list=(pkcs11-tool --module "$P11_MODULE" -L)
if [ "$P11_PEER" = ours ] && [ -n "${KELVANOR_PRELOAD:-}" ]; then
  list=(env LD_PRELOAD="$KELVANOR_PRELOAD" ASAN_OPTIONS=detect_leaks=0 "${list[@]}")
fi
result list_ms "$(BENCH_RUNS=$runs bench_hyperfine "$P11_WORK/list.json" -- "${list[@]}")"
softhsm=${P11_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
if [ "$P11_PEER" = ours ] && [ -f "$softhsm" ]; then
  mkdir -p "$P11_WORK/alt-softhsm/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n' \
    "$P11_WORK/alt-softhsm/tokens" >"$P11_WORK/alt-softhsm/softhsm2.conf"
  SOFTHSM2_CONF=$P11_WORK/alt-softhsm/softhsm2.conf softhsm2-util --init-token --free --label alternate \
    --pin 1234 --so-pin 12345678 >/dev/null || p11_fail "softhsm2-util --init-token"
  # Both started the same way: SoftHSM2's configuration is in the environment of both (ours
  # ignores it), not set by an `env` process that only SoftHSM2's runs would pay for.
  read -r mean_ours mean_soft r_mid r_low r_high < <(SOFTHSM2_CONF=$P11_WORK/alt-softhsm/softhsm2.conf \
    bench_alternate "$P11_WORK/alternate.json" "$(printf '%q ' "${list[@]}")" "pkcs11-tool --module $softhsm -L")
  result list_alt_ms "$mean_ours"
  result list_alt_softhsm_ms "$mean_soft"
  result list_alt_ratio "$r_mid"
  result list_alt_range "$r_low-$r_high"

  # The first signature of a process: the whole `pkcs11-tool --login --pin .. --sign` process
  # (ECDSA over a SHA-256 digest with the EC key) beside SoftHSM2's doing the same on an EC key
  # of its own token, taking turns as -L does; ours warm, as above (the card read, the store
  # holding it), so the process opens the card's channel (PACE), verifies the PIN and signs.
  head -c 32 /dev/urandom >"$P11_WORK/digest.bin"
  SOFTHSM2_CONF=$P11_WORK/alt-softhsm/softhsm2.conf pkcs11-tool --module "$softhsm" --token-label alternate \
    --login --pin 1234 --keypairgen --key-type EC:prime256v1 --id 02 --label first-sign >/dev/null 2>&1 ||
    p11_fail "the alternate token's EC key"
  first_sign() { # MODULE TOKEN PIN ID: the command line (a string, as hyperfine takes it)
    printf '%q ' pkcs11-tool --module "$1" --token-label "$2" --login --pin "$3" --sign --id "$4" --mechanism ECDSA \
      --input-file "$P11_WORK/digest.bin" --output-file "$P11_WORK/first.sig"
  }
  ours_sign=$(first_sign "$P11_MODULE" "$P11_TOKEN" "$P11_PIN" "$(p11_id ec)")
  if [ -n "${KELVANOR_PRELOAD:-}" ]; then
    ours_sign="env LD_PRELOAD=$KELVANOR_PRELOAD ASAN_OPTIONS=detect_leaks=0 $ours_sign"
  fi
  read -r mean_ours mean_soft r_mid r_low r_high < <(SOFTHSM2_CONF=$P11_WORK/alt-softhsm/softhsm2.conf \
    bench_alternate "$P11_WORK/first-sign.json" "$ours_sign" "$(first_sign "$softhsm" alternate 1234 02)")
  result first_sign_ms "$mean_ours"
  result first_sign_softhsm_ms "$mean_soft"
  result first_sign_ratio "$r_mid"
  result first_sign_range "$r_low-$r_high"

  # The login phase of such a process alone (C_OpenSession + C_Login + C_FindObjects of the
  # key, p11first), and C_Login's own CPU time, the two peers taking turns the same way.
  KELVANOR_P11FIRST=${KELVANOR_P11FIRST:-${KELVANOR_P11SIGN%/pkcs11/p11sign}/pkcs11_bench/p11first}
  if [ -x "$KELVANOR_P11FIRST" ]; then
    login_phase() { # RUN MODULE TOKEN PIN ID: "login-phase-ms cpu-login-ms", the medians of the round's runs
      local run
      for run in $(seq "${BENCH_ROUND_RUNS:-10}"); do
        $1 "$KELVANOR_P11FIRST" --module "$2" --token "$3" --pin "$4" --id "$5" || p11_fail "p11first $2"
      done | /usr/bin/python3 -c '
import statistics, sys
rows = [dict(zip(l.split()[0::2], map(float, l.split()[1::2]))) for l in sys.stdin if l.startswith("load")]
print("%.3f %.3f" % (statistics.median(r["open"] + r["login"] + r["find"] for r in rows),
                     statistics.median(r["cpu-login"] for r in rows)))'
    }
    # Its floor: PACE with the CAN given, the application's and DF's SELECTs and the VERIFY by
    # OpenPACE's terminal in a fresh process of its own (pcsc_floor), the median of the round's runs.
    login_floor() {
      local run
      for run in $(seq "${BENCH_ROUND_RUNS:-10}"); do
        "$KELVANOR_PCSC_FLOOR" --reader "$P11_READER" --can 123456 --pin "$P11_PIN" --count 1 ||
          p11_fail "the login's floor (pcsc_floor)"
      done | sed -n 's/^RESULT floor_login_ms //p' | /usr/bin/python3 -c '
import statistics, sys
print("%.3f" % statistics.median(float(l) for l in sys.stdin))'
    }
    for round in $(seq "${BENCH_ROUNDS:-5}"); do
      read -r ours_phase ours_cpu < <(login_phase p11_run "$P11_MODULE" "$P11_TOKEN" "$P11_PIN" "$(p11_id ec)")
      read -r soft_phase soft_cpu < <(SOFTHSM2_CONF=$P11_WORK/alt-softhsm/softhsm2.conf login_phase command "$softhsm" \
        alternate 1234 02)
      floor=-
      [ -x "${KELVANOR_PCSC_FLOOR:-}" ] && floor=$(login_floor)
      echo "$ours_phase $soft_phase $ours_cpu $soft_cpu $floor"
    done >"$P11_WORK/login-rounds"
    read -r mean_ours mean_soft r_mid r_low r_high < <(awk '{ print $1, $2 }' "$P11_WORK/login-rounds" | rounds_summary)
    result login_phase_ms "$mean_ours"
    result login_phase_softhsm_ms "$mean_soft"
    result login_phase_ratio "$r_mid"
    result login_phase_range "$r_low-$r_high"
    read -r cpu_ours cpu_soft _ < <(awk '{ print $3, $4 }' "$P11_WORK/login-rounds" | rounds_summary)
    result login_cpu_ms "$cpu_ours"
    result login_cpu_softhsm_ms "$cpu_soft"
    if [ -x "${KELVANOR_PCSC_FLOOR:-}" ]; then
      read -r mean_ours mean_floor r_mid r_low r_high < <(awk '{ print $1, $5 }' "$P11_WORK/login-rounds" | rounds_summary)
      result login_floor_ms "$mean_floor"
      result login_floor_ratio "$r_mid"
      result login_floor_range "$r_low-$r_high"
    fi
  fi
fi
# The signatures below run without the service, as before.
if [ -n "${CACHESVC_PID:-}" ]; then
  p11_stop_pid "$CACHESVC_PID"
  CACHESVC_PID=
fi

# p11sign's time per signature back to back (after the first, as the floor's), and over the whole
# run (the session's login and first signature counted in).
back_to_back() { sed -n 's/^back to back: .*, \([0-9.]*\) ms each/\1/p' <<<"$1"; }
whole_run() { sed -n 's/^sign: .*, \([0-9.]*\) ms each/\1/p' <<<"$1"; }
sign_loop() { # KIND [p11sign option...]: p11sign's output (of SIGN_MODULE's, default ours)
  local kind=$1
  shift
  "$KELVANOR_P11SIGN" --module "${SIGN_MODULE:-$P11_MODULE}" --token "$P11_TOKEN" --pin "$P11_PIN" --id "$(p11_id "$kind")" \
    --key "$kind" --count "$signs" --times "$@" || p11_fail "p11sign $kind $*"
}

# One open session signing in a loop (p11sign: C_SignInit + C_Sign per signature). Ours: in
# BENCH_ROUNDS rounds, each round ECDSA, RSA and their floor (below) one after the other; the
# figures are the means of the rounds, the ratios to the floor the medians of the rounds' ratios.
rounds=1
[ "$P11_PEER" = ours ] && [ -n "${KELVANOR_PCSC_FLOOR:-}" ] && rounds=${BENCH_ROUNDS:-5}
: >"$P11_WORK/sign-rounds"
# Ours: the ECDSA loop once more with logging on (the logs folder there, made before the process
# and removed after it), right after the one with logging off in each round; "on off" per round
# in log-rounds, and the log's lines per signature. With BENCH_BASELINE_MODULE (another build's
# module, e.g. main's) that one's loop off and on (baseline-rounds), before our loop with logging
# on in odd rounds and after it in even ones, and our loop with logging on against the
# baseline's (on-rounds).
logs=${XDG_DATA_HOME:-$HOME/.local/share}/kelvanor/logs
: >"$P11_WORK/log-rounds"
: >"$P11_WORK/unwritten-rounds"
: >"$P11_WORK/baseline-rounds"
: >"$P11_WORK/on-rounds"
baseline_pair() { # the baseline's loop off then on, the logs folder removed after it
  rm -rf "$logs"
  base_off=$(SIGN_MODULE=$BENCH_BASELINE_MODULE sign_loop ec)
  mkdir -p "$logs"
  base_on=$(SIGN_MODULE=$BENCH_BASELINE_MODULE sign_loop ec)
  echo "ec, baseline, logging off: $base_off; on: $base_on" >&2
  echo "$(back_to_back "$base_on") $(back_to_back "$base_off")" >>"$P11_WORK/baseline-rounds"
  rm -rf "$logs"
}
for round in $(seq "$rounds"); do
  row=()
  for kind in ec rsa; do
    out=$(sign_loop "$kind")
    echo "$kind: $out" >&2
    row+=("$(back_to_back "$out")")
    if [ "$round" = 1 ]; then result "sign_${kind}_run_ms" "$(whole_run "$out")"; fi
    if [ "$kind" = ec ] && [ "$P11_PEER" = ours ]; then
      if [ -n "${BENCH_BASELINE_MODULE:-}" ] && ((round % 2)); then baseline_pair; fi
      rm -rf "$logs"
      mkdir -p "$logs"
      logged=$(sign_loop ec)
      echo "ec, logging on: $logged" >&2
      echo "$(back_to_back "$logged") ${row[0]}" >>"$P11_WORK/log-rounds"
      if [ -f "${KELVANOR_LOG_UNWRITTEN:-}" ]; then
        # The same once more with the lines' writes answered unwritten: the logging's cost but
        # the writes (log_unwritten.c).
        unwritten=$(LD_PRELOAD=$KELVANOR_LOG_UNWRITTEN sign_loop ec)
        echo "ec, logging on, its writes left out: $unwritten" >&2
        echo "$(back_to_back "$unwritten") ${row[0]}" >>"$P11_WORK/unwritten-rounds"
      fi
      if [ "$round" = 1 ]; then
        # The lines of one signature: this loop's against a process signing once. Their floor:
        # the same lines written again one write(2) each, in the same folder (line_floor).
        all=$(cat "$logs"/spdlog*.log | wc -l)
        if [ -x "${KELVANOR_LINE_FLOOR:-}" ]; then
          floor_us=$("$KELVANOR_LINE_FLOOR" "$logs/spdlog.log" "$logs/floor.log" | sed -n 's/^RESULT line_floor_us //p')
          result line_floor_us "$floor_us"
        fi
        rm -rf "$logs"
        mkdir -p "$logs"
        "$KELVANOR_P11SIGN" --module "$P11_MODULE" --token "$P11_TOKEN" --pin "$P11_PIN" --id "$(p11_id ec)" \
          --key ec --count 1 >&2 || p11_fail "p11sign ec --count 1, logging on"
        once=$(cat "$logs"/spdlog*.log | wc -l)
        log_lines=$(awk -v a="$all" -v b="$once" -v n="$signs" 'BEGIN { printf "%.1f", (a - b) / (n - 1) }')
        result sign_ec_log_lines "$log_lines"
      fi
      rm -rf "$logs"
      if [ -n "${BENCH_BASELINE_MODULE:-}" ]; then
        if ! ((round % 2)); then baseline_pair; fi
        echo "$(back_to_back "$logged") $(back_to_back "$base_on")" >>"$P11_WORK/on-rounds"
      fi
    fi
  done
  # The floor of a signature (ours): the card's own signing and one pcscd round trip for the
  # PSO the card needs with its environment set, by OpenPACE's terminal over a PC/SC connection
  # of its own (no card library).
  if [ "$rounds" -gt 1 ]; then
    floor=$("$KELVANOR_PCSC_FLOOR" --reader "$P11_READER" --can 123456 --pin "$P11_PIN" --count "$signs") ||
      p11_fail "the signatures' floor (pcsc_floor)"
    echo "floor: $floor" >&2
    row+=("$(sed -n 's/^RESULT floor_ec_ms //p' <<<"$floor")" "$(sed -n 's/^RESULT floor_rsa_ms //p' <<<"$floor")")
  fi
  echo "${row[*]}" >>"$P11_WORK/sign-rounds"
done
if [ "$rounds" -gt 1 ]; then
  for kind in ec rsa; do
    if [ "$kind" = ec ]; then cols='$1, $3'; else cols='$2, $4'; fi
    read -r mine floor r_mid r_low r_high < <(awk "{ print $cols }" "$P11_WORK/sign-rounds" | rounds_summary)
    result "sign_${kind}_ms" "$mine"
    result "floor_${kind}_ms" "$floor"
    result "floor_${kind}_ratio" "$r_mid"
    result "floor_${kind}_range" "$r_low-$r_high"
  done
else
  read -r ec rsa _ <"$P11_WORK/sign-rounds"
  result sign_ec_ms "$ec"
  result sign_rsa_ms "$rsa"
fi
# The "on off" rounds of FILE as NAME_log_ms, NAME_nolog_ms (the means, also left in $on and $off),
# NAME_log_ratio and NAME_log_range.
logging_rounds() {
  read -r on off r_mid r_low r_high < <(rounds_summary <"$2")
  result "$1_log_ms" "$on"
  result "$1_nolog_ms" "$off"
  result "$1_log_ratio" "$r_mid"
  result "$1_log_range" "$r_low-$r_high"
}
if [ -s "$P11_WORK/log-rounds" ]; then
  logging_rounds sign_ec "$P11_WORK/log-rounds"
  if [ -s "$P11_WORK/unwritten-rounds" ]; then
    read -r unwritten _ r_mid r_low r_high < <(rounds_summary <"$P11_WORK/unwritten-rounds")
    result sign_ec_unwritten_ms "$unwritten"
    result sign_ec_unwritten_ratio "$r_mid"
    result sign_ec_unwritten_range "$r_low-$r_high"
  fi
  if [ -n "${floor_us:-}" ]; then
    # Off plus the writes of its lines: what logging on cannot go below while every line is
    # handed to the system as it is written.
    floor_ms=$(awk -v off="$off" -v l="$log_lines" -v f="$floor_us" 'BEGIN { printf "%.3f", off + l * f / 1000 }')
    result sign_ec_log_floor_ms "$floor_ms"
    result sign_ec_log_floor_ratio "$(ratio "$on" "$floor_ms")"
  fi
  if [ -s "$P11_WORK/baseline-rounds" ]; then
    logging_rounds sign_ec_base "$P11_WORK/baseline-rounds"
    read -r _ _ r_mid r_low r_high < <(rounds_summary <"$P11_WORK/on-rounds")
    result sign_ec_on_base_ratio "$r_mid"
    result sign_ec_on_base_range "$r_low-$r_high"
  fi
fi
# Commands per signature (ours): a process signing once and one signing 1 + N times.
if [ "$P11_PEER" = ours ]; then
  for kind in ec rsa; do
    apdus=()
    for n in 1 $((signs + 1)); do
      p11_card "apdus reset" >/dev/null
      "$KELVANOR_P11SIGN" --module "$P11_MODULE" --token "$P11_TOKEN" --pin "$P11_PIN" --id "$(p11_id "$kind")" \
        --key "$kind" --count "$n" >&2 || p11_fail "p11sign $kind --count $n"
      apdus+=("$(p11_card "apdus reset" | sed -n 's/.*apdus=\([0-9]*\).*/\1/p')")
    done
    result "sign_${kind}_apdus" "$(awk -v a="${apdus[0]}" -v b="${apdus[1]}" -v n="$signs" 'BEGIN { printf "%.2f", (b - a) / n }')"
  done
fi

# Commands the card receives (counted by the virtual card): a cold process right after the card
# was put in (C_Initialize, C_GetSlotList, C_GetTokenInfo, C_FindObjects, C_Login, C_Sign), then
# a second process doing the same. What one process read of the card reaches the next through
# the monitor's card-state service; its stand-in (KELVANOR_CACHESVC, on this session bus) starts
# empty after the card was put in, as the monitor's store forgets a card taken out, and marks the
# card as read by the monitor (until then the module leaves a card to the monitor).
if [ "$P11_PEER" = ours ]; then
  # A card put in again, and the service started empty after it, as the monitor's store
  # forgets a card taken out.
  fresh_card() {
    p11_card remove >/dev/null
    p11_card insert >/dev/null
    p11_card "wait-powered 15000" >/dev/null || p11_fail "the card did not come back"
    sleep 2 # pcscd's reader poll
    if cachesvc_start; then result cache on; else result cache off; fi
    p11_card "apdus reset" >/dev/null
  }
  # The requests the stand-in of the card-state service has served so far (it tells them at
  # SIGUSR1; the monitor's store has no such count).
  store_requests() {
    [ -n "${CACHESVC_PID:-}" ] && [ "${KELVANOR_CACHESVC##*/}" = kelvanor-test-cachesvc ] || return 0
    kill -USR1 "$CACHESVC_PID"
    for _ in $(seq 50); do
      [ "$(grep -c '^requests' "$P11_WORK/cachesvc.log")" -gt "${1:-0}" ] && break
      sleep 0.05
    done
    grep '^requests' "$P11_WORK/cachesvc.log" | tail -1 | cut -d' ' -f2
  }
  # `pkcs11-tool -L`, cold and warm: what listing alone asks of the card (and of the store).
  fresh_card
  asked=0
  served=$(store_requests "$asked")
  for run in cold warm; do
    p11_run pkcs11-tool --module "$P11_MODULE" -L >/dev/null 2>&1 || p11_fail "pkcs11-tool -L ($run process)"
    counts=$(p11_card "apdus log")
    p11_card "apdus reset" >/dev/null
    echo "$run -L: $counts" >&2
    result "list_${run}_apdus" "$(sed -n 's/.*apdus=\([0-9]*\).*/\1/p' <<<"$counts")"
    if [ -n "$served" ]; then
      asked=$((asked + 1))
      now=$(store_requests "$asked")
      result "list_${run}_store" "$((now - served))"
      served=$now
    fi
  done
  fresh_card
  p11_card "apdus reset" >/dev/null
  for run in cold warm; do
    "$KELVANOR_P11SIGN" --module "$P11_MODULE" --token "$P11_TOKEN" --pin "$P11_PIN" --id "$(p11_id ec)" \
      --key ec --count 1 >&2 || p11_fail "p11sign ($run process)"
    counts=$(p11_card "apdus reset")
    echo "$run process: $counts" >&2
    result "${run}_apdus" "$(sed -n 's/.*apdus=\([0-9]*\).*/\1/p' <<<"$counts")"
    result "${run}_reads" "$(sed -n 's/.*reads=\([0-9]*\).*/\1/p' <<<"$counts")"
  done

  # A PIN verification before each signature (p11sign --login-each: C_Logout, C_Login,
  # C_FindObjects, C_SignInit, C_Sign per round) with the card-state store on this session bus,
  # the same in a process that has no session bus at all, and their floor: a bare PC/SC client
  # sending VERIFY FF, VERIFY, MSE SET and PSO in one transaction per round (pcsc_floor); and the
  # commands of one such round.
  if [ -n "${KELVANOR_CACHESVC:-}" ]; then
    # In rounds, the three taking turns.
    for round in $(seq "${BENCH_ROUNDS:-5}"); do
      row=()
      for bus in store none; do
        env=()
        [ "$bus" = none ] && env=(env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kelvanor-bus)
        out=$("${env[@]}" "$KELVANOR_P11SIGN" --module "$P11_MODULE" --token "$P11_TOKEN" --pin "$P11_PIN" \
          --id "$(p11_id ec)" --key ec --count "$signs" --times --login-each) || p11_fail "p11sign --login-each ($bus)"
        echo "verify + sign ($bus): $out" >&2
        row+=("$(back_to_back "$out")")
      done
      floor=$("$KELVANOR_PCSC_FLOOR" --reader "$P11_READER" --can 123456 --pin "$P11_PIN" --count "$signs") ||
        p11_fail "the verification and signature's floor (pcsc_floor)"
      row+=("$(sed -n 's/^RESULT floor_verify_sign_ms //p' <<<"$floor")")
      echo "${row[*]}"
    done >"$P11_WORK/verify-rounds"
    read -r store floor r_mid r_low r_high < <(awk '{ print $1, $3 }' "$P11_WORK/verify-rounds" | rounds_summary)
    result verify_sign_store_ms "$store"
    result verify_sign_floor_ms "$floor"
    result verify_sign_ratio "$r_mid"
    result verify_sign_range "$r_low-$r_high"
    read -r none _ r_mid r_low r_high < <(awk '{ print $2, $3 }' "$P11_WORK/verify-rounds" | rounds_summary)
    result verify_sign_none_ms "$none"
    result verify_sign_none_ratio "$r_mid"
    result verify_sign_none_range "$r_low-$r_high"
    apdus=()
    for n in 1 $((signs + 1)); do
      p11_card "apdus reset" >/dev/null
      "$KELVANOR_P11SIGN" --module "$P11_MODULE" --token "$P11_TOKEN" --pin "$P11_PIN" --id "$(p11_id ec)" \
        --key ec --count "$n" --login-each >&2 || p11_fail "p11sign --login-each --count $n"
      apdus+=("$(p11_card "apdus reset" | sed -n 's/.*apdus=\([0-9]*\).*/\1/p')")
    done
    result verify_sign_apdus "$(awk -v a="${apdus[0]}" -v b="${apdus[1]}" -v n="$signs" 'BEGIN { printf "%.2f", (b - a) / n }')"
  fi

  # A cold `pkcs11-tool -L` in processes that have no session bus (a server, ssh, a container:
  # no card-state store), each after the card was put in again, starting from a reader whose
  # APDU size is not known yet ("readers.conf" without it): the commands of each listing and the
  # reader's entry after the last, against the cold listing with the store above.
  # The file's key is the reader's name without the slot's number.
  conf=${XDG_DATA_HOME:-$HOME/.local/share}/kelvanor/readers.conf
  entry() { awk -v r="$P11_READER" -v keep="$1" '{ k = substr($0, 1, index($0, "=") - 1) }
    (k != "" && index(r, k) == 1) != keep { next } { print }' "$conf"; }
  if [ -f "$conf" ]; then
    entry 0 >"$conf.new"
    mv "$conf.new" "$conf"
  fi
  nobus=()
  for run in $(seq "${BENCH_NOBUS_RUNS:-5}"); do
    fresh_card
    p11_run env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kelvanor-bus pkcs11-tool --module "$P11_MODULE" -L \
      >/dev/null 2>&1 || p11_fail "pkcs11-tool -L without a session bus"
    counts=$(p11_card "apdus log")
    echo "no bus -L $run: $counts" >&2
    nobus+=("$(sed -n 's/.*apdus=\([0-9]*\).*/\1/p' <<<"$counts")")
  done
  result list_nobus_apdus "${nobus[*]}"
  result list_nobus_conf "$(entry 1 2>/dev/null | sed 's/.*=//' | tr -d ' ' || true)"
fi

# Ours: a warm `pkcs11-tool -L` with a key that has no certificate against the same just before,
# when every key has one: the EC pair and its certificate make way (the container has no place
# for a third pair) for a pair generated without an ID, which the module names by its key.
if [ "$P11_PEER" = ours ] && [ -n "${KELVANOR_CACHESVC:-}" ]; then
  warm_list() { # NAME: the warm -L's time and commands, after a cold -L filled the store
    fresh_card
    p11_run pkcs11-tool --module "$P11_MODULE" -L >/dev/null 2>&1 || p11_fail "pkcs11-tool -L (cold, $1)"
    p11_card "apdus reset" >/dev/null
    p11_run pkcs11-tool --module "$P11_MODULE" -L >/dev/null 2>&1 || p11_fail "pkcs11-tool -L (warm, $1)"
    result "list_${1}_apdus" "$(p11_card "apdus reset" | sed -n 's/.*apdus=\([0-9]*\).*/\1/p')"
    result "list_${1}_ms" "$(BENCH_RUNS=$runs bench_hyperfine "$P11_WORK/list-$1.json" -- "${list[@]}")"
  }
  warm_list cert
  for type in cert pubkey privkey; do
    p11_expect_ok p11_tool --login --pin "$P11_PIN" --delete-object --type "$type" --id "$(p11_id ec)" >&2
  done
  p11_expect_ok p11_tool --login --pin "$P11_PIN" --keypairgen --key-type EC:prime256v1 --label nocert-key \
    --usage-sign >&2
  warm_list nocert
fi
