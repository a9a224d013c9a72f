# shellcheck shell=bash
# Shared part of the browser-integration scripts (sourced after tests/pkcs11/clients/lib.sh,
# whose p11_start gives the temporary home, the virtual card and the cleanup):
#
#   br_tool ARGS...              the integrator / prompt driver ($KELVANOR_BROWSERS_TOOL)
#   br_firefox_profile NAME DIR  a Firefox profile made by firefox-esr, started once headless
#                                (cert9.db, key4.db, pkcs11.txt, compatibility.ini)
#   br_module_block DB NAME      modutil's listing of the module NAME in the sql: database DB
#   br_file FILE                 prints FILE once it exists and is not empty (else false)
BR_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

br_tool() {
  : "${KELVANOR_BROWSERS_TOOL:?KELVANOR_BROWSERS_TOOL: the built browsers_tool}"
  QT_QPA_PLATFORM=offscreen LSAN_OPTIONS="suppressions=$BR_DIR/lsan.supp" "$KELVANOR_BROWSERS_TOOL" "$@"
}

br_firefox_profile() {
  local name=$1 dir=$2
  firefox-esr --headless -CreateProfile "$name $dir" </dev/null >"$P11_WORK/create-$name.log" 2>&1 ||
    p11_fail "firefox-esr -CreateProfile: $(cat "$P11_WORK/create-$name.log")"
  # Quiet starts: no first-run pages, no default-browser question, nothing fetched at start.
  cat >"$dir/user.js" <<'EOF'
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.disabledForTesting", true);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
EOF
  timeout 120 firefox-esr --headless --no-remote --profile "$dir" --screenshot "$P11_WORK/first-$name.png" \
    about:blank </dev/null >"$P11_WORK/first-$name.log" 2>&1 || p11_fail "the first start of Firefox failed"
  if ! [ -f "$dir/pkcs11.txt" ] || ! [ -f "$dir/cert9.db" ]; then p11_fail "Firefox made no NSS database in $dir"; fi
}

br_module_block() {
  local db=$1 name=$2
  p11_run modutil -dbdir "sql:$db" -list </dev/null 2>&1 |
    awk -v n="$name" '/^ *[0-9]+\. / {on = (substr($0, index($0, ". ") + 2) == n)} on'
}

br_file() {
  [ -s "$1" ] && cat "$1"
}
