#!/usr/bin/env bash
# Runs a command on a private desktop as a user has it, for the tests that run
# the real program against real applications. Run it under xvfb-run; it adds
#   - a private runtime folder and session bus, started after the display is
#     known, so the accessibility bus it activates inherits it;
#   - gnome-keyring with an unlocked login keyring (the Secret Service);
#   - a private PulseAudio server whose default microphone is a pipe source:
#     whoever writes 16 kHz mono s16le samples into $KELVOR_DESK_MIC_FIFO in
#     real time is heard the way a sound card's input is heard (an idle null
#     sink's monitor would hand every client its first data 1-2 s late).
# Fails (non-zero) when any of them cannot be brought up, so that the tests
# never pass by skipping.
#
#   xvfb-run -a -s "-screen 0 1280x800x24" tests/support/with-desk.sh \
#       build/tests/kelvor-tests --gtest_filter='RealDesk.*'
set -euo pipefail

readonly inside_marker=KELVOR_WITH_DESK_INSIDE

die() {
    echo "with-desk: $*" >&2
    exit 70
}

if [[ "${!inside_marker:-}" != 1 ]]; then
    [[ $# -gt 0 ]] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 64; }
    [[ -n "${DISPLAY:-}" ]] || die "no DISPLAY (run under xvfb-run)"
    for tool in dbus-run-session gnome-keyring-daemon pulseaudio pactl; do
        command -v "$tool" >/dev/null || die "$tool not found (scripts/setup.sh installs it)"
    done
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvor-desk-XXXXXX") || die "cannot make a temporary folder"
    trap 'rm -rf -- "$tmp"' EXIT
    mkdir -p "$tmp/home" "$tmp/runtime"
    chmod 700 "$tmp/home" "$tmp/runtime"
    status=0
    env -u NO_AT_BRIDGE -u AT_SPI_BUS_ADDRESS -u DBUS_SESSION_BUS_ADDRESS \
        -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK -u WAYLAND_DISPLAY -u PULSE_SERVER \
        HOME="$tmp/home" \
        XDG_RUNTIME_DIR="$tmp/runtime" \
        XDG_DATA_HOME="$tmp/home/.local/share" \
        XDG_CONFIG_HOME="$tmp/home/.config" \
        XDG_CACHE_HOME="$tmp/home/.cache" \
        PULSE_RUNTIME_PATH="$tmp/runtime/pulse" \
        PULSE_STATE_PATH="$tmp/home/.pulse" \
        GTK_A11Y=atspi WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 \
        KELVOR_DESK_DIR="$tmp" \
        "$inside_marker=1" \
        dbus-run-session -- "$BASH" "$0" "$@" || status=$?
    exit "$status"
fi

# Inner half: inside the private session.
unset "$inside_marker"
tmp=$KELVOR_DESK_DIR
unset KELVOR_DESK_DIR

# shellcheck source=tests/support/test-keyring.sh
source "$(dirname "${BASH_SOURCE[0]}")/test-keyring.sh"
keyring=""

stop_all() {
    # The sound server, also when it was left stopped (SIGSTOP) by a test.
    if [[ -f "$PULSE_RUNTIME_PATH/pid" ]]; then
        pulse=$(cat "$PULSE_RUNTIME_PATH/pid")
        kill -CONT "$pulse" 2>/dev/null || true
        kill "$pulse" 2>/dev/null || true
    fi
    if [[ -n $keyring ]] && kill -0 "$keyring" 2>/dev/null; then
        kill "$keyring" 2>/dev/null || true
        wait "$keyring" 2>/dev/null || true
    fi
}
trap stop_all EXIT

start_test_keyring

# PulseAudio, private to this session: no configuration of the machine's,
# a null sink as the speakers and a pipe source as the microphone.
fifo="$tmp/mic.fifo"
pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit=no --use-pid-file=yes \
    --system=no -n --load="module-native-protocol-unix" --log-target=file:"$tmp/pulse.log" \
    >/dev/null 2>&1 || die "pulseaudio did not start (see $tmp/pulse.log)"
ready=0
for _ in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
done
[[ $ready == 1 ]] || die "pulseaudio did not answer within 10 s"
pactl load-module module-null-sink sink_name=speakers >/dev/null || die "no null sink"
pactl load-module module-pipe-source source_name=mic file="$fifo" format=s16le rate=16000 channels=1 >/dev/null \
    || die "no pipe source"
pactl set-default-sink speakers
pactl set-default-source mic
export KELVOR_DESK_MIC_FIFO="$fifo"

status=0
"$@" || status=$?
exit "$status"
