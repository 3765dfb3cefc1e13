#!/usr/bin/env bash
# Runs a command against a real Secret Service: a private D-Bus session with a
# gnome-keyring daemon whose login keyring is created and unlocked in a
# throw-away HOME. Exits with the command's status; fails (non-zero) when the
# keyring cannot be brought up, so that the tests never pass by skipping.
#
#   tests/support/with-keyring.sh build/tests/kelvor-tests --gtest_filter='*RealSecretService*'
set -euo pipefail

readonly inside_marker=KELVOR_WITH_KEYRING_INSIDE

die() {
    echo "with-keyring: $*" >&2
    exit 70
}

if [[ "${!inside_marker:-}" != 1 ]]; then
    # Outer half: private folders, then a fresh session bus.
    [[ $# -gt 0 ]] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 64; }
    command -v dbus-run-session >/dev/null || die "dbus-run-session not found"
    command -v gnome-keyring-daemon >/dev/null || die "gnome-keyring-daemon not found"

    tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvor-keyring-XXXXXX") || die "cannot make a temporary folder"
    trap 'rm -rf -- "$tmp"' EXIT
    mkdir -p "$tmp/home" "$tmp/runtime"
    chmod 700 "$tmp/home" "$tmp/runtime"

    status=0
    env -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK -u DISPLAY -u WAYLAND_DISPLAY \
        HOME="$tmp/home" \
        XDG_RUNTIME_DIR="$tmp/runtime" \
        XDG_DATA_HOME="$tmp/home/.local/share" \
        XDG_CONFIG_HOME="$tmp/home/.config" \
        XDG_CACHE_HOME="$tmp/home/.cache" \
        "$inside_marker=1" \
        dbus-run-session -- "$BASH" "$0" "$@" || status=$?
    exit "$status"
fi

# Inner half: runs inside the private session.
unset "$inside_marker"

# shellcheck source=tests/support/test-keyring.sh
source "$(dirname "${BASH_SOURCE[0]}")/test-keyring.sh"
keyring=""
stop_daemon() {
    if [[ -n $keyring ]] && kill -0 "$keyring" 2>/dev/null; then
        kill "$keyring" 2>/dev/null || true
        wait "$keyring" 2>/dev/null || true
    fi
}
trap stop_daemon EXIT
start_test_keyring

status=0
"$@" || status=$?
exit "$status"
