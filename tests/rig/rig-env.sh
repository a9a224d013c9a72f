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
      [ -f "$KELVANOR_RIG_STATE/rig.env" ] || return 1
      # shellcheck disable=SC1091
      . "$KELVANOR_RIG_STATE/rig.env"
    else
      KELVANOR_VPCD_PORT_BASE=35963
    fi
  fi
  export KELVANOR_VPCD_PORT_BASE
  [ -z "${PCSCLITE_CSOCK_NAME:-}" ] || export PCSCLITE_CSOCK_NAME
}

# The socket the PC/SC clients of this shell reach.
rig_socket() { echo "${PCSCLITE_CSOCK_NAME:-/run/pcscd/pcscd.comm}"; }
