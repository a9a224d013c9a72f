#!/usr/bin/env bash
# NSS against a module: the module added to a fresh sql: database, the token's certificates
# listed as user certificates, its keys listed after login, and a request signed by NSS with a
# token key, checked by openssl.
#
#   nss.sh --peer softhsm|ours [--card zarn|sarv]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
p11_start "$@"
p11_provision

db=$(p11_nss_db)

p11_log "certutil -L -h all"
p11_expect_ok p11_run certutil -L -d "$db" -h all </dev/null
for kind in rsa ec; do
  nick=$(p11_nss_nickname "$db" "$kind")
  [ -n "$nick" ] || p11_fail "certutil -L does not list the $kind certificate"
  # The nickname is the token label and may hold regex characters ("(PIN Auth)"): matched as text.
  awk -v n="$nick" 'index($0, n " ") == 1 && $NF == "u,u,u" {f = 1} END {exit !f}' <<<"$P11_OUT" || p11_fail "'$nick' is not listed as a user certificate (u,u,u)"
done

p11_log "certutil -K -h all with the PIN"
p11_expect_ok p11_run certutil -K -d "$db" -h all -f "$P11_WORK/pin.txt" </dev/null
# "<n> type ckaid label": each key with the CKA_ID its certificate has.
for kind in rsa ec; do
  grep -qiE "^< *[0-9]+> $kind +$(p11_id "$kind")( |\$)" <<<"$P11_OUT" ||
    p11_fail "certutil -K lists no $kind key with the ID $(p11_id "$kind")"
done

p11_log "certutil -K with a wrong PIN is refused"
echo 0000 >"$P11_WORK/badpin.txt"
if P11_OUT=$(p11_run certutil -K -d "$db" -h "$P11_TOKEN" -f "$P11_WORK/badpin.txt" </dev/null 2>&1); then
  p11_fail "certutil -K accepted a wrong PIN: $P11_OUT"
fi

for kind in rsa ec; do
  p11_log "certutil -R: a request signed by NSS with the $kind key (CKA_ID $(p11_id "$kind"))"
  head -c 64 /dev/urandom >"$P11_WORK/noise"
  p11_expect_ok p11_run certutil -R -d "$db" -h "$P11_TOKEN" -k "$(p11_id "$kind")" -s "CN=NSS request $kind" \
    -f "$P11_WORK/pin.txt" -z "$P11_WORK/noise" -a -o "$P11_WORK/$kind.csr" </dev/null
  p11_check_request "$P11_WORK/$kind.csr" "$kind"
done

echo "OK: NSS on $P11_PEER"
