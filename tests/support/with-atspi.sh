#!/usr/bin/env bash
# Runs a command on a test desktop with the accessibility bus: a private
# runtime folder and session bus started after the display is known, so the
# accessibility bus it activates inherits it. Run it under xvfb-run.
# Settings go to private folders too: the accessibility bus launcher keeps
# the desktop's accessibility status in the user's settings (dconf), and
# applications keep their sessions there.
#
#   xvfb-run -a tests/support/with-atspi.sh build/tests/kelvor-tests --gtest_filter='AtspiGui.*'
set -euo pipefail
[[ $# -gt 0 ]] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 64; }
[[ -n "${DISPLAY:-}" ]] || { echo "with-atspi: no DISPLAY" >&2; exit 70; }
command -v dbus-run-session >/dev/null || { echo "with-atspi: dbus-run-session not found" >&2; exit 70; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvor-atspi-XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
chmod 700 "$tmp"
exec_status=0
env -u NO_AT_BRIDGE -u AT_SPI_BUS_ADDRESS -u DBUS_SESSION_BUS_ADDRESS \
    XDG_RUNTIME_DIR="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" GTK_A11Y=atspi \
    WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 \
    dbus-run-session -- "$@" || exec_status=$?
exit "$exec_status"
