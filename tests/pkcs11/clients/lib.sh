# shellcheck shell=bash disable=SC2034
# (the variables set here are for the scripts that source this file)
# Shared part of the real-client scripts (sourced). A script starts with
#
#   . "$(dirname "$0")/lib.sh"
#   p11_start "$@"      # --peer softhsm|ours [--card zarn|sarv] [--reader N]
#   p11_provision       # RSA-2048 and EC P-256 key pairs, a test CA, a certificate per key
#
# and then drives its client against $P11_MODULE / $P11_TOKEN with $P11_PIN.
#
# Peers:
#   softhsm  SoftHSM2 with a fresh token in a temporary SOFTHSM2_CONF
#   ours     kelvanor-pkcs11.so ($KELVANOR_PKCS11_MODULE) on a virtual card that this script puts
#            into "Virtual PCD 00 00" (--reader N: "Virtual PCD 00 0N", with the readers before
#            it empty; kelvanor-vcard, $KELVANOR_VCARD); the rig's pcscd must run
#            (the CTest fixture `pcscd`, or tests/rig/pcscd-rig.sh start and its `env`; the port
#            and socket come from tests/rig/rig-env.sh). --card zarn (default) is the
#            KELVANOR_TOVU card with the ZARN extension: its "Non-Qualified" container, whose key
#            DF has room for two key pairs ("Auth" has one), PIN 2345; --card sarv is the
#            KELVANOR_SARV card, PIN 1234. The PUK 12345678 plays the security officer.
#            $P11_FIRST_PIN is the PIN of the card's first token (slot 0: the ZARN card's "Auth";
#            SoftHSM2's one token).
#
# A sanitized module needs the sanitizer runtime first in every client that loads it:
# $KELVANOR_PRELOAD (set by CTest for a sanitized build) is preloaded into those clients only
# (p11_run). Everything runs in a temporary HOME under $P11_WORK, removed on exit together with
# every process the script started (p11_bg). P11_KEEP=1 keeps the folder for a look afterwards.
# A script that fails says why: a command that fails outside a check names itself ("FAIL:
# file:line: command (exit N)"), and the logs of its clients (p11_show_on_fail FILE...; the
# virtual card's log for ours) are printed before the folder goes.
#
# Provisioning leaves, for the key pairs it made (KIND = rsa | ec):
#   $P11_WORK/KIND.id        the CKA_ID (hex) shared by the private key, public key and certificate
#   $P11_WORK/KIND.cert.pem  the certificate as read back through the module
#   $P11_WORK/KIND.pub.pem   the public key taken from that certificate
#   $P11_WORK/KIND.cn        the certificate's subject CN
#   $P11_WORK/ca.pem         the test CA that signed them

P11_CLIENTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
P11_PYTHON=/usr/bin/python3 # Debian's python3 sees python3-pykcs11 (a pyenv shim may come first on PATH)
P11_READER="Virtual PCD 00 00" # the reader of the rig the card goes into (port: p11_start_ours)
# shellcheck source=../../rig/rig-env.sh
. "$P11_CLIENTS_DIR/../../rig/rig-env.sh"

p11_log() { echo "== $*"; }
p11_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# True when the GnuTLS clients (p11tool, certtool, gnutls-cli) cannot run here: with the sanitizer
# runtime preloaded they hang in p11-kit's exit handler (freelocale waits for the locale lock for
# ever; SoftHSM2 shows the same), so a sanitized module is left to the other clients.
p11_no_gnutls() { [ "$P11_PEER" = ours ] && [ -n "${KELVANOR_PRELOAD:-}" ]; }

# Runs a program that loads the module under test.
p11_run() {
  if [ "$P11_PEER" = ours ] && [ -n "${KELVANOR_PRELOAD:-}" ]; then
    LD_PRELOAD="$KELVANOR_PRELOAD" \
      ASAN_OPTIONS="${P11_ASAN_OPTIONS:-detect_leaks=0:suppressions=$P11_CLIENTS_DIR/asan-clients.supp}" "$@"
  else
    "$@"
  fi
}

# pkcs11-tool on the token under test.
p11_tool() { p11_run pkcs11-tool --module "$P11_MODULE" --token-label "$P11_TOKEN" "$@"; }

# Runs a command and keeps its output in $P11_OUT (also shown); fails the script when it fails.
p11_expect_ok() {
  local rc=0
  P11_OUT=$("$@" 2>&1) || rc=$?
  printf '%s\n' "$P11_OUT"
  [ $rc -eq 0 ] || p11_fail "exit code $rc: $(p11_masked "$@")"
}

# The words of a command as a log may show them, with every secret the suite's clients take on
# the command line masked: the value of a PIN, PUK or SO PIN option (its own word or after "="),
# pkcs11-tool's short -p (--pin) as "-p VALUE", "-pVALUE" or at the end of a group of short options
# ("-lp VALUE"; only after the word pkcs11-tool: elsewhere -p is a port or another option), and the
# pin-value attribute of a PKCS#11 URI (the OpenSSL engine's key), wherever it stands in a word.
P11_TOOL_VALUE_OPTIONS=mpwydaeiofz # pkcs11-tool's short options that take a value
p11_masked() {
  local out=() hide=0 tool=0 a group i c
  for a in "$@"; do
    if [ $hide -eq 1 ]; then
      out+=("***")
      hide=0
      continue
    fi
    case $a in
      --pin=* | --new-pin=* | --so-pin=* | --puk=*) a="${a%%=*}=***" ;;
      --pin | --new-pin | --so-pin | --puk) hide=1 ;;
      -[!-]*)
        # A group of short options: the first that takes a value takes the rest of the word, or
        # the next word.
        group=${a#-}
        for ((i = 0; tool == 1 && i < ${#group}; i++)); do
          c=${group:i:1}
          [[ $P11_TOOL_VALUE_OPTIONS == *"$c"* ]] || continue
          if [ "$c" = p ] && [ $((i + 1)) -lt ${#group} ]; then
            a="-${group:0:i+1}***"
          elif [ "$c" = p ]; then
            hide=1
          fi
          break
        done
        ;;
    esac
    [[ $a != *pin-value=* ]] || a=$(sed -E 's/(pin-value=)[^;?&]*/\1***/g' <<<"$a")
    [ "${a##*/}" != pkcs11-tool ] || tool=1
    out+=("$a")
  done
  printf '%s' "${out[*]}"
}

# Registers a background process for cleanup: p11_bg CMD... ; its PID is in $P11_BG_PID.
p11_bg() {
  "$@" &
  P11_BG_PID=$!
  P11_PIDS+=("$P11_BG_PID")
}

# The same for a program that starts helper processes of its own (a browser): it runs in a
# process group of its own, which the cleanup stops as a whole.
p11_bg_group() {
  setsid "$@" &
  P11_BG_PID=$!
  P11_PIDS+=("-$P11_BG_PID")
}

p11_stop_pid() {  # PID, or -PGID for a process group
  local pid=$1 _
  kill -TERM -- "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 -- "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "$pid" 2>/dev/null || true
  wait "${pid#-}" 2>/dev/null || true
}

# The logs to print when the script fails.
p11_show_on_fail() { P11_FAIL_LOGS+=("$@"); }

p11_print_fail_logs() {
  local f
  for f in "${P11_FAIL_LOGS[@]}"; do
    [ -s "$f" ] || continue
    echo "---- ${f#"$P11_WORK"/} (last 40 lines) ----" >&2
    tail -n 40 "$f" >&2
  done
}

p11_cleanup() {
  local rc=$? i
  trap - EXIT INT TERM ERR
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then p11_print_fail_logs; fi
  for ((i = ${#P11_PIDS[@]} - 1; i >= 0; i--)); do p11_stop_pid "${P11_PIDS[$i]}"; done
  if [ -n "${P11_WORK:-}" ] && [ -d "$P11_WORK" ]; then
    if [ "${P11_KEEP:-0}" = 1 ]; then echo "kept $P11_WORK" >&2; else rm -rf "$P11_WORK"; fi
  fi
  exit "$rc"
}

# The virtual card's control line (ours only).
p11_card() { "$KELVANOR_VCARD" --control "$P11_WORK/card.sock" --send "$*"; }

# Labels of the tokens present, one a line.
p11_token_labels() {
  p11_run pkcs11-tool --module "$P11_MODULE" -L 2>/dev/null |
    sed -n 's/^ *token label *: \(.*[^ ]\) *$/\1/p'
}

# SoftHSM2 with a configuration and a token folder of this script's own (SOFTHSM2_CONF, for every
# program it starts): the system's token folder is root's and the softhsm group's only.
p11_softhsm_conf() {
  mkdir -p "$P11_WORK/softhsm"
  cat >"$P11_WORK/softhsm2.conf" <<EOF
directories.tokendir = $P11_WORK/softhsm
objectstore.backend = file
log.level = ERROR
slots.removable = false
EOF
  export SOFTHSM2_CONF=$P11_WORK/softhsm2.conf
}

p11_start_softhsm() {
  P11_MODULE=${P11_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
  [ -f "$P11_MODULE" ] || p11_fail "SoftHSM2 is not installed ($P11_MODULE)"
  P11_TOKEN=kelvanor-test
  # SoftHSM2 2.6 has no hashing ECDSA mechanisms; the raw ECDSA covers its EC signing.
  P11_MISSING_MECHS="ECDSA-SHA256"
  # pkcs11-tool --test ends with RSA-OAEP decryption with a label, which SoftHSM2 2.6 refuses.
  P11_SELFTEST_STOP="RSA-PKCS-OAEP: |C_DecryptInit failed: rv = CKR_ARGUMENTS_BAD"
  P11_PIN=1234
  P11_FIRST_PIN=$P11_PIN
  P11_SO_PIN=12345678
  p11_softhsm_conf
  softhsm2-util --init-token --free --label "$P11_TOKEN" --pin "$P11_PIN" --so-pin "$P11_SO_PIN" >/dev/null ||
    p11_fail "softhsm2-util --init-token"
}

p11_start_ours() {
  local model ext pattern _ sock
  P11_MODULE=${KELVANOR_PKCS11_MODULE:?KELVANOR_PKCS11_MODULE: the built kelvanor-pkcs11.so}
  : "${KELVANOR_VCARD:?KELVANOR_VCARD: the built kelvanor-vcard}"
  case $P11_CARD in
    zarn) model=KELVANOR_TOVU ext=zarn pattern=Non-Qualified P11_PIN=2345 P11_FIRST_PIN=1234 ;;
    sarv) model=KELVANOR_SARV ext=sarv pattern=PIN P11_PIN=1234 P11_FIRST_PIN=1234 ;;
    *) p11_fail "unknown card '$P11_CARD' (zarn or sarv)" ;;
  esac
  P11_SO_PIN=12345678
  rig_env && [ -S "$(rig_socket)" ] ||
    p11_fail "the rig's pcscd is not running (CTest fixture pcscd, or tests/rig/pcscd-rig.sh start and its env)"
  P11_VPCD_PORT=$((KELVANOR_VPCD_PORT_BASE + P11_READER_INDEX))
  P11_READER="Virtual PCD 00 0$P11_READER_INDEX"
  sock=$P11_WORK/card.sock
  p11_bg "$KELVANOR_VCARD" --model "$model" --ext "$ext" --port "$P11_VPCD_PORT" --control "$sock" \
    </dev/null >"$P11_WORK/card.log" 2>&1
  p11_show_on_fail "$P11_WORK/card.log"
  for _ in $(seq 50); do
    [ -S "$sock" ] && break
    sleep 0.1
  done
  p11_card "wait-powered 15000" >/dev/null || p11_fail "the $model card did not come up: $(cat "$P11_WORK/card.log")"
  # pcscd polls the reader; the module sees the card once pcscd does.
  P11_TOKEN=${P11_TOKEN_LABEL:-}
  local until=$((SECONDS + 20))
  while [ -z "$P11_TOKEN" ] && [ $SECONDS -lt $until ]; do
    P11_TOKEN=$(p11_token_labels | grep -m1 -- "$pattern" || true)
    [ -n "$P11_TOKEN" ] || sleep 0.5
  done
  [ -n "$P11_TOKEN" ] || p11_fail "no token matching '$pattern' on the $model card: $(p11_token_labels)"
}

# p11_start --peer softhsm|ours [--card zarn|sarv] [--reader N]
p11_start() {
  P11_PEER="" P11_CARD=zarn P11_READER_INDEX=0 P11_PIDS=() P11_MISSING_MECHS= P11_SELFTEST_STOP= P11_FAIL_LOGS=()
  while [ $# -gt 0 ]; do
    case $1 in
      --peer) P11_PEER=${2:-} && shift ;;
      --card) P11_CARD=${2:-} && shift ;;
      --reader) P11_READER_INDEX=${2:-} && shift ;;
      *) p11_fail "unknown argument '$1' (--peer softhsm|ours [--card zarn|sarv] [--reader 0-3])" ;;
    esac
    shift
  done
  case $P11_READER_INDEX in [0-3]) ;; *) p11_fail "--reader $P11_READER_INDEX: the rig has readers 0 to 3" ;; esac
  P11_WORK=$(mktemp -d /tmp/kelvanor-p11client.XXXXXX)
  trap p11_cleanup EXIT
  trap 'exit 130' INT TERM
  set -E
  trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit $?)" >&2' ERR
  export HOME=$P11_WORK/home
  mkdir -p "$HOME"
  case $P11_PEER in
    softhsm) p11_start_softhsm ;;
    ours) p11_start_ours ;;
    *) p11_fail "--peer softhsm|ours is needed" ;;
  esac
  export P11_PEER P11_MODULE P11_TOKEN P11_PIN P11_SO_PIN P11_WORK
  p11_log "peer $P11_PEER: module $P11_MODULE, token '$P11_TOKEN'"
}

# The CA that signs the card's certificates (and the TLS server's), made once per run.
p11_make_ca() {
  [ -f "$P11_WORK/ca.pem" ] && return 0
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 7 \
    -subj "/O=Kelvanor Test/CN=Kelvanor Test CA" -keyout "$P11_WORK/ca.key" -out "$P11_WORK/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null || p11_fail "openssl: test CA"
}

# p11_certify PUBKEY.pem SUBJECT EXTENSIONS OUT.pem: a certificate for a key the CA did not see
# (the card's public key), signed by the test CA.
p11_certify() {
  local pub=$1 subj=$2 ext=$3 out=$4
  printf '%b\n' "$ext" >"$out.ext"
  openssl x509 -new -force_pubkey "$pub" -subj "$subj" -CA "$P11_WORK/ca.pem" -CAkey "$P11_WORK/ca.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days 7 -sha256 -extfile "$out.ext" -out "$out" 2>/dev/null ||
    p11_fail "openssl: certificate for $subj"
}

# Hex CKA_ID of the private key of a type (RSA or EC) that pkcs11-tool -O lists; empty when none.
p11_key_id() {
  local type=$1
  p11_tool --login --pin "$P11_PIN" -O --type privkey 2>/dev/null |
    awk -v t="$type" '/^Private Key Object/ {k = ($0 ~ ("; " t))} k && !id && /^ *ID:/ {id = $2} END {print id}'
}

# p11_provision_key KIND KEYTYPE ID: a key pair generated on the token, its certificate signed by
# the test CA and written with the key's CKA_ID, then read back through the module.
p11_provision_key() {
  local kind=$1 keytype=$2 want_id=$3 type id cn
  case $kind in rsa) type=RSA ;; ec) type=EC ;; esac
  cn="Kelvanor ${type} User"
  p11_log "provision $kind: pkcs11-tool --keypairgen --key-type $keytype"
  p11_expect_ok p11_tool --login --pin "$P11_PIN" --keypairgen --key-type "$keytype" \
    --id "$want_id" --label "$kind-key" --usage-sign
  # The module may give the key an ID of its own: take the one it lists.
  id=$(p11_key_id "$type")
  [ -n "$id" ] || p11_fail "no $type private key listed after --keypairgen"
  p11_expect_ok p11_tool --read-object --type pubkey --id "$id" -o "$P11_WORK/$kind.gen.pub.der"
  openssl pkey -pubin -inform DER -in "$P11_WORK/$kind.gen.pub.der" -out "$P11_WORK/$kind.gen.pub.pem" ||
    p11_fail "the $kind public key read through the module does not parse"
  p11_make_ca
  p11_certify "$P11_WORK/$kind.gen.pub.pem" "/O=Kelvanor Test/CN=$cn" \
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth" \
    "$P11_WORK/$kind.issued.pem"
  openssl x509 -in "$P11_WORK/$kind.issued.pem" -outform DER -out "$P11_WORK/$kind.issued.der"
  p11_log "provision $kind: pkcs11-tool --write-object --type cert --id $id"
  p11_expect_ok p11_tool --login --pin "$P11_PIN" --write-object "$P11_WORK/$kind.issued.der" --type cert \
    --id "$id" --label "$kind-cert"
  p11_expect_ok p11_tool --read-object --type cert --id "$id" -o "$P11_WORK/$kind.cert.der"
  openssl x509 -inform DER -in "$P11_WORK/$kind.cert.der" -out "$P11_WORK/$kind.cert.pem" ||
    p11_fail "the $kind certificate read back does not parse"
  cmp -s "$P11_WORK/$kind.cert.der" "$P11_WORK/$kind.issued.der" ||
    p11_fail "the $kind certificate read back differs from the one written"
  openssl verify -CAfile "$P11_WORK/ca.pem" "$P11_WORK/$kind.cert.pem" >/dev/null ||
    p11_fail "the $kind certificate does not verify against the test CA"
  openssl x509 -in "$P11_WORK/$kind.cert.pem" -pubkey -noout >"$P11_WORK/$kind.pub.pem"
  echo "$id" >"$P11_WORK/$kind.id"
  echo "$cn" >"$P11_WORK/$kind.cn"
}

p11_provision() {
  p11_provision_key rsa rsa:2048 01
  p11_provision_key ec EC:prime256v1 02
}

p11_id() { cat "$P11_WORK/$1.id"; }

# True when the peer offers the mechanism (pkcs11-tool name).
p11_mech_offered() { [[ " $P11_MISSING_MECHS " != *" $1 "* ]]; }

# p11_rs_to_der IN OUT: an ECDSA signature r||s (as PKCS#11 gives it) as the DER sequence
# openssl verifies; fails unless IN holds exactly two halves of the P-256 size.
p11_rs_to_der() {
  "$P11_PYTHON" - "$1" "$2" <<'EOF' || p11_fail "ECDSA signature $1 is not r||s of 32-byte halves"
import sys
sig = open(sys.argv[1], "rb").read()
if len(sig) != 64:
    sys.exit(1)
def integer(b):
    b = b.lstrip(b"\0") or b"\0"
    if b[0] & 0x80:
        b = b"\0" + b
    return bytes([2, len(b)]) + b
body = integer(sig[:32]) + integer(sig[32:])
open(sys.argv[2], "wb").write(bytes([0x30, len(body)]) + body)
EOF
}

# p11_openssl_verify KIND MECH DATA SIG: checks a signature made through the module with openssl,
# against the public key of the certificate read back through the module. MECH is the
# pkcs11-tool mechanism name; DATA is the message (the mechanisms without a hash are given its
# SHA-256 digest by the caller, DATA.sha256).
p11_openssl_verify() {
  local kind=$1 mech=$2 data=$3 sig=$4 pub="$P11_WORK/$1.pub.pem"
  case $mech in
    SHA256-RSA-PKCS)
      openssl dgst -sha256 -verify "$pub" -signature "$sig" "$data" ;;
    SHA256-RSA-PKCS-PSS)
      openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify "$pub" \
        -signature "$sig" "$data" ;;
    RSA-PKCS-PSS)
      openssl pkeyutl -verify -pubin -inkey "$pub" -pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 \
        -pkeyopt rsa_pss_saltlen:32 -in "$data.sha256" -sigfile "$sig" ;;
    ECDSA)
      p11_rs_to_der "$sig" "$sig.der"
      openssl pkeyutl -verify -pubin -inkey "$pub" -in "$data.sha256" -sigfile "$sig.der" ;;
    ECDSA-SHA256)
      p11_rs_to_der "$sig" "$sig.der"
      openssl dgst -sha256 -verify "$pub" -signature "$sig.der" "$data" ;;
    *) p11_fail "no openssl check for $mech" ;;
  esac >/dev/null 2>"$sig.err" || p11_fail "openssl does not verify the $mech signature $sig: $(cat "$sig.err")"
}

# A token label or object label as a PKCS#11 URI value (RFC 7512: %XX outside the unreserved set).
p11_uri_escape() {
  "$P11_PYTHON" -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"
}

# The PKCS#11 URI of an object of a provisioned key pair: p11_uri KIND TYPE (cert|private|public).
p11_uri() {
  echo "pkcs11:token=$(p11_uri_escape "$P11_TOKEN");id=$(sed 's/../%&/g' <"$P11_WORK/$1.id");type=$2"
}

# The user's NSS database ($HOME/.pki/nssdb, where browsers look) with the module added and the
# test CA trusted; prints its sql: name.
p11_nss_db() {
  local db=sql:$HOME/.pki/nssdb
  if ! [ -f "$HOME/.pki/nssdb/pkcs11.txt" ] || ! grep -q "^name=Kelvanor test module" "$HOME/.pki/nssdb/pkcs11.txt"; then
    mkdir -p "$HOME/.pki/nssdb"
    certutil -N -d "$db" --empty-password </dev/null || p11_fail "certutil -N"
    # FRIENDLY: the tokens' certificates are public (what the manager's slotFlags=PublicCerts
    # says), so NSS does not log in to every token of the card to list them.
    p11_run modutil -dbdir "$db" -add "Kelvanor test module" -libfile "$P11_MODULE" -mechanisms FRIENDLY \
      -force </dev/null >&2 ||
      p11_fail "modutil -add"
    p11_make_ca
    certutil -A -d "$db" -n "Kelvanor Test CA" -t "C,," -i "$P11_WORK/ca.pem" </dev/null || p11_fail "certutil -A"
  fi
  echo "$P11_PIN" >"$P11_WORK/pin.txt"
  echo "$db"
}

# The NSS nickname ("token:label") of a provisioned certificate: p11_nss_nickname DB KIND
# (a lookup by nickname logs in to the token: $P11_WORK/pin.txt)
p11_nss_nickname() {
  local db=$1 kind=$2 line nick
  while IFS= read -r line; do
    nick=$(sed -E 's/ +[^ ]+$//' <<<"$line")
    [ -n "$nick" ] || continue
    if p11_run certutil -L -d "$db" -h "$P11_TOKEN" -n "$nick" -f "$P11_WORK/pin.txt" -r </dev/null 2>/dev/null | cmp -s - "$P11_WORK/$kind.cert.der"; then
      echo "$nick"
      return 0
    fi
  done < <(p11_run certutil -L -d "$db" -h all </dev/null 2>/dev/null | grep -F "$P11_TOKEN:")
}

# A TCP port nobody listens on (the kernel's choice).
p11_free_port() {
  "$P11_PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A site on 127.0.0.1:$P11_TLS_PORT that asks for a client certificate issued by the test CA
# (openssl s_server -Verify 1): its page shows the client's certificate.
p11_tls_server() {
  local _
  p11_make_ca
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$P11_WORK/server.key" -out "$P11_WORK/server.csr" 2>/dev/null || p11_fail "openssl: server key"
  openssl req -in "$P11_WORK/server.csr" -pubkey -noout >"$P11_WORK/server.pub.pem"
  p11_certify "$P11_WORK/server.pub.pem" "/CN=127.0.0.1" \
    "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth" "$P11_WORK/server.pem"
  P11_TLS_PORT=$(p11_free_port)
  p11_bg openssl s_server -accept "127.0.0.1:$P11_TLS_PORT" -cert "$P11_WORK/server.pem" \
    -key "$P11_WORK/server.key" -CAfile "$P11_WORK/ca.pem" -Verify 1 -www </dev/null >"$P11_WORK/server.log" 2>&1
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$P11_TLS_PORT") 2>/dev/null && return 0
    sleep 0.1
  done
  p11_fail "openssl s_server did not come up: $(cat "$P11_WORK/server.log")"
}

# p11_page_shows_card PAGEFILE KIND: the site's page was served after a verified handshake with
# the card's certificate of that kind.
p11_page_shows_card() {
  local page=$1 kind=$2
  grep -q "Verify return code: 0 (ok)" "$page" || p11_fail "the page does not show a verified client ($page)"
  sed -n '/^Client certificate/,/END CERTIFICATE/p' "$page" | openssl x509 -outform DER 2>/dev/null |
    cmp -s - "$P11_WORK/$kind.cert.der" || p11_fail "the page does not show the card's $kind certificate"
}

# p11_check_request CSR KIND: a certificate request signed by a client with the token's KIND key
# carries the key of the certificate read through the module, and openssl verifies its signature.
p11_check_request() {
  local csr=$1 kind=$2
  openssl req -in "$csr" -pubkey -noout | cmp -s - "$P11_WORK/$kind.pub.pem" ||
    p11_fail "the request $csr does not carry the $kind certificate's key"
  openssl req -in "$csr" -verify -noout 2>&1 | grep -q "verify OK" ||
    p11_fail "openssl does not verify the request $csr signed with the $kind key"
}

# A message and its SHA-256 digest: p11_message FILE
p11_message() {
  head -c 1000 /dev/urandom >"$1"
  openssl dgst -sha256 -binary "$1" >"$1.sha256"
}

# An X server of this run's own (Xvfb) for the browsers; exports DISPLAY. -noreset: when its
# last client leaves (a browser that was stopped) the server goes on as it is, instead of
# resetting itself while the next browser connects.
p11_xvfb() {
  local _
  p11_bg Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$P11_WORK/display" \
    >"$P11_WORK/xvfb.log" 2>&1
  P11_XVFB_PID=$P11_BG_PID
  p11_show_on_fail "$P11_WORK/xvfb.log"
  for _ in $(seq 100); do
    [ -s "$P11_WORK/display" ] && break
    sleep 0.1
  done
  [ -s "$P11_WORK/display" ] || p11_fail "Xvfb did not start: $(cat "$P11_WORK/xvfb.log")"
  DISPLAY=":$(cat "$P11_WORK/display")"
  export DISPLAY
}

# Fails, saying how it ended, unless the X server of p11_xvfb is still there and answers.
p11_xvfb_alive() {
  local rc=0
  if ! kill -0 "$P11_XVFB_PID" 2>/dev/null; then
    wait "$P11_XVFB_PID" 2>/dev/null || rc=$?
    p11_fail "Xvfb (display $DISPLAY) has ended, exit status $rc (128 + N: signal N)"
  fi
  xdotool getdisplaygeometry >/dev/null 2>&1 || p11_fail "Xvfb (display $DISPLAY) runs but does not answer"
}

# p11_type_pin WINDOW_NAME_REGEX: types the PIN and Return into the visible window of that name,
# when there is one (no window manager: focus, not activate). True when it typed.
p11_type_pin() {
  local win
  win=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n1 || true)
  [ -n "$win" ] || return 1
  echo "typing the PIN into the browser's dialog \"$(xdotool getwindowname "$win" 2>/dev/null)\" (window $win)"
  sleep 1
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  xdotool type --delay 80 "$P11_PIN" 2>/dev/null || true
  xdotool key Return 2>/dev/null || true
}

# p11_browser_login NAME WINDOW_REGEX LOG PAGE_COMMAND...: with the browser (started by the
# caller, its process group in $P11_BG_PID, its output in LOG) on the site, types the PIN into its
# dialog whenever it is up (once more if it is still there a while later: keys lost while it was
# drawn) and runs PAGE_COMMAND until it prints the site's page, which goes to $P11_PAGE. Stops the
# browser.
p11_browser_login() {
  local name=$1 window=$2 log=$3 browser=$P11_BG_PID typed=0 next_try=0 i
  shift 3
  P11_PAGE=$P11_WORK/page.$name.$RANDOM
  for i in $(seq 120); do
    if [ $typed -lt 2 ] && [ "$i" -ge $next_try ] && p11_type_pin "$window"; then
      typed=$((typed + 1)) next_try=$((i + 8))
    fi
    "$@" >"$P11_PAGE" 2>/dev/null && break
    : >"$P11_PAGE"
    sleep 0.5
  done
  p11_stop_pid "-$browser"
  if ! [ -s "$P11_PAGE" ]; then
    tail -n 20 "$log" >&2
    p11_fail "$name did not load the page (PIN typed: $typed)"
  fi
  [ $typed -ge 1 ] || p11_fail "$name never asked for the PIN"
}

# p11_chromium_site KIND: Chromium (under the caller's p11_xvfb) opens the site of p11_tls_server
# with the card's KIND certificate, chosen by its profile's policy, the PIN typed into its "Unlock
# Security Device" dialog; the page is read through the DevTools protocol and must show that
# certificate verified. The NSS database is $HOME/.pki/nssdb, as the caller made it.
p11_chromium_site() {
  local kind=$1 cn profile devtools site="https://127.0.0.1:$P11_TLS_PORT/" sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox) # Chromium's sandbox refuses to run as root
  cn=$(cat "$P11_WORK/$kind.cn")
  profile=$P11_WORK/chromium-$kind
  mkdir -p "$profile/Default"
  # The client certificate for the site, chosen without asking.
  cat >"$profile/Default/Preferences" <<JSON
{"profile": {"content_settings": {"exceptions": {"auto_select_certificate": {
  "https://127.0.0.1:$P11_TLS_PORT,*": {"setting": {"filters": [{"SUBJECT": {"CN": "$cn"}}]}}}}}}}
JSON
  devtools=$(p11_free_port)
  p11_xvfb_alive
  p11_log "Chromium opens $site with the $kind card certificate ($cn)"
  p11_bg_group chromium "${sandbox[@]}" --user-data-dir="$profile" --remote-debugging-port="$devtools" \
    --remote-allow-origins='*' --no-first-run --no-default-browser-check --disable-gpu \
    --disable-background-networking --disable-component-update --disable-sync --password-store=basic \
    --host-resolver-rules="MAP * ~NOTFOUND , EXCLUDE 127.0.0.1" --window-size=1200,800 "$site" \
    </dev/null >"$P11_WORK/chromium-$kind.log" 2>&1
  p11_browser_login chromium '^Unlock Security Device$' "$P11_WORK/chromium-$kind.log" \
    "$P11_PYTHON" "$P11_CLIENTS_DIR/devtools_page.py" "$devtools" "$site" "Client certificate"
  p11_page_shows_card "$P11_PAGE" "$kind"
  echo "the site verified the $kind card certificate presented by Chromium"
}
