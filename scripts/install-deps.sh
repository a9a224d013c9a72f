#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the virtual-card rig need.
# Safe to run again: packages already present are left alone.
#
# The virtual reader's driver (vsmartcard-vpcd) comes with a registration for the machine's
# own pcscd (/etc/reader.conf.d/vpcd: two readers whose card side listens on TCP port 35963
# on every interface, so anyone on the network could present a card to this machine). The
# rig loads the driver from a reader configuration of its own, so when this script installs
# the package it removes that file at once (pcscd reads it only when it starts, and dpkg
# does not bring back a configuration file the administrator removed, also on upgrades):
# the machine's pcscd keeps the readers it had. A registration that was there before this
# script installed the package is left as it was.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  # the sanitizers' symbolizer: their reports (and the suppressions that name functions) need
  # the function names it gives
  llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  # card library
  libssl-dev openssl libspdlog-dev libfmt-dev libsystemd-dev libsodium-dev
  # PC/SC and the virtual reader
  pcscd libpcsclite-dev pcsc-tools vsmartcard-vpcd libeac-dev
  # the remembered CAN in the Secret Service (QtKeychain; gnome-keyring and secret-tool for the tests)
  qtkeychain-qt5-dev gnome-keyring libsecret-tools
  # inter-process messages
  dbus dbus-daemon dbus-bin
  # PKCS#11 peers and real clients of the module
  opensc gnutls-bin libnss3-tools python3-pykcs11 softhsm2 libengine-pkcs11-openssl
  # the browser run (Chromium under Xvfb, its PIN dialog typed by xdotool, the page read over
  # DevTools) and the benchmark
  chromium xdotool python3-websocket hyperfine stress
  # Cryptoki 3.0 declarations the module is built against
  libnss3-dev
  # Qt applications and their test display
  qtbase5-dev qtdeclarative5-dev qtquickcontrols2-5-dev libqt5svg5-dev
  qml-module-qtquick2 qml-module-qtquick-controls2 qml-module-qtquick-window2
  # the manager's QML: layouts, the native save dialog, and its QML tests
  qml-module-qtquick-layouts qml-module-qt-labs-platform qml-module-qttest
  qtdeclarative5-dev-tools
  xvfb xauth
  # the tray monitor's tests: a system tray on Xvfb
  trayer
  # the road tests of programs with no home: every file and program they make, traced
  strace
  # the road tests read the windows' texts off the screen (AT-SPI from the system's Python)
  at-spi2-core gir1.2-atspi-2.0 python3-gi
  # desktop UI kit: translations compiled at build time (lrelease)
  qttools5-dev-tools
  # the manager: the Polish Qt base translation ("-t" prints its "Close")
  qttranslations5-l10n
  # browser integration: Firefox ESR profiles and its login with the card (read over WebDriver BiDi)
  firefox-esr
  # the updater tests' local update host (http.server with ssl)
  python3
  # the Debian package: its dependencies (dpkg-shlibdeps), its check, p11-kit's programs, man
  dpkg-dev lintian p11-kit man-db desktop-file-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# A user other than root installs through sudo, which asks for the user's password (and keeps
# no variable of the caller's: apt's DEBIAN_FRONTEND goes on its command line).
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: these packages are missing and sudo is not installed; as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  SUDO=(sudo)
  echo "install-deps: installing ${#missing[@]} package(s) with sudo apt-get"
fi
"${SUDO[@]}" apt-get update
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
for p in "${missing[@]}"; do
  if [ "$p" = vsmartcard-vpcd ] && [ -e /etc/reader.conf.d/vpcd ]; then
    "${SUDO[@]}" rm -f /etc/reader.conf.d/vpcd
    echo "install-deps: removed /etc/reader.conf.d/vpcd (vsmartcard-vpcd's readers for the machine's pcscd)"
  fi
done
