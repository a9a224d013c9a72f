# shellcheck shell=bash
# Where the test rig's pcscd is, for a script (sourced; the same rules as testkit/rig.h):
#
#   . tests/rig/rig-env.sh
#   rig_env || echo "no rig"     # exports PCSCLITE_CSOCK_NAME and KELVANOR_VPCD_PORT_BASE
#   port=$((KELVANOR_VPCD_PORT_BASE + 1))   # "Virtual PCD 00 01"
#
# KELVANOR_VPCD_PORT_BASE already set (a shell that ran `eval "$(tests/rig/rig.sh env)"`): kept.
# Else the rig.env of the state folder KELVANOR_RIG_STATE (what CTest gives its tests) is read;
# rig_env fails when that rig is not up. With neither, the readers are where a machine-wide pcscd
# with the vpcd driver's own configuration has them (35963 .., the machine's socket).
rig_env() {
  if [ -z "${KELVANOR_VPCD_PORT_BASE:-}" ]; then
    if [ -n "${KELVANOR_RIG_STATE:-}" ]; then
      # Read as data (the port, digits only); the socket is always the state folder's.
      KELVANOR_VPCD_PORT_BASE=$(sed -n 's/^KELVANOR_VPCD_PORT_BASE=\([0-9]\{1,5\}\)$/\1/p' \
        "$KELVANOR_RIG_STATE/rig.env" 2>/dev/null || true)
      [ -n "$KELVANOR_VPCD_PORT_BASE" ] || return 1
      PCSCLITE_CSOCK_NAME=$KELVANOR_RIG_STATE/run/pcscd.comm
    else
      KELVANOR_VPCD_PORT_BASE=35963
    fi
  fi
  export KELVANOR_VPCD_PORT_BASE
  [ -z "${PCSCLITE_CSOCK_NAME:-}" ] || export PCSCLITE_CSOCK_NAME
}

# The socket the PC/SC clients of this shell reach.
rig_socket() { echo "${PCSCLITE_CSOCK_NAME:-/run/pcscd/pcscd.comm}"; }
