# Sourced by the test wrappers inside their private session bus: starts a
# gnome-keyring whose Secret Service is unlocked with a known password and
# waits until it owns org.freedesktop.secrets on this bus. Sets `keyring` to
# the daemon's process id; the caller stops it. Needs the caller's `die`.
start_test_keyring() {
    printf 'kelvor-test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
    keyring=$!
    local ready=0
    for _ in $(seq 1 100); do
        kill -0 "$keyring" 2>/dev/null || die "gnome-keyring-daemon exited before it answered"
        if dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; then
            ready=1
            break
        fi
        sleep 0.1
    done
    [[ $ready == 1 ]] || die "gnome-keyring-daemon did not take org.freedesktop.secrets within 10 s"
}
