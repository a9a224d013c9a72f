# Process identity for the rig's scripts (sourced): a PID with its start time, so a
# reused PID is never taken for the process that was recorded. And the state folder of a
# rig started by hand (rig.sh, pcscd-rig.sh without KELVANOR_RIG_STATE): one per user.

RIG_DEFAULT_STATE=/tmp/kelvanor-rig-uid$(id -u)

starttime() {  # field 22 of /proc/PID/stat (after the command name)
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

# True when PID runs with the recorded start time (so the PID was not reused).
same_process() {
  local pid=$1 start=$2
  [ -n "$pid" ] && [ -e "/proc/$pid" ] && [ "$(starttime "$pid" || true)" = "$start" ]
}
