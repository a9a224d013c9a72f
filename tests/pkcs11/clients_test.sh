#!/usr/bin/env bash
# Real clients against the built module: pkcs11-tool shows the library
# information and the mechanism view, and the module exports nothing but
# the Cryptoki entry points.
set -euo pipefail
module="$1"

run() {
  if [ -n "${KELVANOR_PRELOAD:-}" ]; then
    # A sanitized module takes its runtime from the preloaded shared one.
    LD_PRELOAD="$KELVANOR_PRELOAD" ASAN_OPTIONS=detect_leaks=0 "$@"
  else
    "$@"
  fi
}

fail() { echo "FAIL: $*" >&2; exit 1; }

info=$(run pkcs11-tool --module "$module" -I 2>&1 || true)
echo "$info"
grep -q "Cryptoki version 2.40" <<<"$info" || fail "-I: no Cryptoki version"
grep -q "Manufacturer *ZARN S.A. - Kelvanor" <<<"$info" || fail "-I: manufacturer"
grep -q "Library *PKCS#11 API v.1.0.12.2306 (ver 1.0)" <<<"$info" || fail "-I: library description"

mechs=$(run pkcs11-tool --module "$module" -M 2>&1 || true)
echo "$mechs"
grep -qi "error\|Aborting" <<<"$mechs" && fail "-M: the client reported an error"

exported=$(nm -D --defined-only "$module" | awk '{print $3}')
others=$(grep -v '^C_' <<<"$exported" || true)
[ -z "$others" ] || fail "symbols other than C_* exported: $others"
count=$(grep -c '^C_' <<<"$exported")
[ "$count" -eq 94 ] || fail "expected 94 C_* entry points, found $count"
echo "OK: $count entry points exported, nothing else"

# The libraries a host loads with the module: the logger's spdlog and fmt are built
# into it, so neither comes along (each had cost a host's dlopen about a millisecond),
# and the notifications speak the bus protocol themselves: no libsystemd, and none of
# what it brings (libgcrypt, the compression libraries).
needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $(tr '\n' ' ' <<<"$needed")"
extra=$(grep -E '^lib(spdlog|fmt|systemd|gcrypt)\.' <<<"$needed" || true)
[ -z "$extra" ] || fail "the module loads $(tr '\n' ' ' <<<"$extra")"
echo "OK: no spdlog, fmt, systemd or gcrypt shared library loaded with the module"
