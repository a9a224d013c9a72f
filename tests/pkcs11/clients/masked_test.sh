#!/usr/bin/env bash
# The client tests' log of a failed command (p11_masked, p11_expect_ok in lib.sh): every PIN, PUK
# and SO PIN the scripts pass on a command line is masked, and nothing else is.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/check.sh
. "$here/../../scripts/check.sh"
# shellcheck source=lib.sh
. "$here/lib.sh"

uri="pkcs11:model=KELVANOR;token=KELVANOR%20%28PIN%20Auth%29;id=%01;type=private"
while IFS='|' read -r name expected words; do
  [ -n "$name" ] || continue
  eval "set -- $words"
  check "$name" "$expected" "$(p11_masked "$@")"
done <<EOF2
long options, own word|pkcs11-tool --login --pin *** --change-pin --new-pin ***|pkcs11-tool --login --pin 1234 --change-pin --new-pin 8642
long options, after =|pkcs11-tool --pin=*** --so-pin=*** --puk=*** --new-pin=***|pkcs11-tool --pin=1234 --so-pin=12345678 --puk=12345678 --new-pin=2345
short -p, own word|pkcs11-tool --module m.so -l -p *** -O|pkcs11-tool --module m.so -l -p 1234 -O
short -p, attached|/usr/bin/pkcs11-tool -p*** -O|/usr/bin/pkcs11-tool -p1234 -O
short -p ending a group|pkcs11-tool -lp *** -O|pkcs11-tool -lp 1234 -O
short -p inside a group|pkcs11-tool -lp*** -O|pkcs11-tool -lp1234 -O
-p as the value of another option|pkcs11-tool -ap -O|pkcs11-tool -ap -O
behind a runner|LD_PRELOAD=x timeout 9 pkcs11-tool -p ***|LD_PRELOAD=x timeout 9 pkcs11-tool -p 1234
-p of another program (a port)|gnutls-cli -p 4433 localhost|gnutls-cli -p 4433 localhost
-p before pkcs11-tool|env -p 1234 pkcs11-tool -O|env -p 1234 pkcs11-tool -O
the engine's key URI|openssl pkeyutl -engine pkcs11 -keyform engine -inkey $uri;pin-value=*** -sign|openssl pkeyutl -engine pkcs11 -keyform engine -inkey "$uri;pin-value=2345" -sign
pin-value inside a URI|p11tool --login pkcs11:token=T?pin-value=***&x=1|p11tool --login "pkcs11:token=T?pin-value=2345&x=1"
nothing secret|certutil -L -d sql:db -h all|certutil -L -d sql:db -h all
EOF2

# A failing command in the log: the FAIL line names it with the values masked.
log=$( (p11_expect_ok false --pin 1234 -p 4433 "$uri;pin-value=2345") 2>&1)
check "p11_expect_ok's FAIL line" "FAIL: exit code 1: false --pin *** -p 4433 $uri;pin-value=***" "$(tail -n 1 <<<"$log")"
check "no PIN in the log" 0 "$(grep -c -e 1234 -e 2345 <<<"$log")"
[ "$fails" -eq 0 ]
