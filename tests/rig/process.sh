# Process identity for the rig's scripts (sourced): a PID with its start time, so a
# reused PID is never taken for the process that was recorded. And the rig's folders: the
# state folder of a rig started by hand (rig.sh, pcscd-rig.sh without KELVANOR_RIG_STATE), one
# per user, and the folder of the locks that all rigs of one user share.

RIG_DEFAULT_STATE=/tmp/kelvanor-rig-uid$(id -u)

rig_say() { echo "${RIG_NAME:-pcscd-rig}: $*" >&2; }

# The folder of the locks the rigs of one user share (the ports lock, and the lock of the form
# without a mount namespace): KELVANOR_RIG_USER_DIR, else "kelvanor-rig" in the user's runtime
# folder /run/user/<uid> when that is the user's own (0700, not a link), else the per-user
# folder under /tmp, RIG_DEFAULT_STATE. Never a name another user could have made first and
# still be used: rig_own_dir checks it.
rig_user_dir() {
  local uid run
  uid=$(id -u)
  if [ -n "${KELVANOR_RIG_USER_DIR:-}" ]; then
    echo "$KELVANOR_RIG_USER_DIR"
    return
  fi
  run=/run/user/$uid
  if ! [ -L "$run" ] && [ -d "$run" ] && [ "$(stat -c '%u %a' "$run")" = "$uid 700" ]; then
    echo "$run/kelvanor-rig"
  else
    echo "$RIG_DEFAULT_STATE"
  fi
}

# rig_own_dir DIR WHAT: makes DIR (mode 0700) when it does not exist and checks that it is the
# user's own: a folder, not a symbolic link, owned by the user, writable by no other user (a
# group may write it only when that is the user's private group, named as the user). Says why
# and fails otherwise (WHAT names the folder in the message), so nothing is ever opened through
# a name another user planted. A folder that does not exist is made only with MAKE (the default);
# with "check" it is fine as it is (nothing to read in it).
rig_own_dir() {
  local dir=$1 what=$2 how=${3:-make} uid owner group mode
  uid=$(id -u)
  if ! [ -e "$dir" ] && ! [ -L "$dir" ]; then
    [ "$how" = check ] && return 0
    # shellcheck disable=SC2174 # the parents are the caller's; the folder itself is 0700
    mkdir -p -m 0700 "$dir" 2>/dev/null || true
  fi
  if [ -L "$dir" ]; then
    rig_say "$what $dir is a symbolic link; not using it"
    return 1
  fi
  if ! [ -d "$dir" ]; then
    rig_say "$what $dir is not a folder and cannot be made"
    return 1
  fi
  read -r owner group mode < <(stat -c '%u %g %a' "$dir")
  if [ "$owner" != "$uid" ]; then
    rig_say "$what $dir belongs to another user (uid $owner), not to uid $uid; not using it" \
      "(remove it, or name another folder)"
    return 1
  fi
  if ((8#$mode & 8#002)) || { ((8#$mode & 8#020)) && ! [ "$group:$(id -gn)" = "$(id -g):$(id -un)" ]; }; then
    rig_say "$what $dir can be written by other users (mode $mode); not using it (chmod go-w it)"
    return 1
  fi
}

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
