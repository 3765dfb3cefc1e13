#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # build (ccache keeps compiled objects between runs, in ~/.cache/ccache)
  g++ cmake ninja-build pkg-config ccache
  # lld links the test programs faster than the default linker
  lld
  # libraries
  nlohmann-json3-dev libfmt-dev libsndfile1-dev libsecret-1-dev
  libcurl4-openssl-dev libboost-dev libssl-dev libbrotli-dev openssl ca-certificates
  portaudio19-dev
  # meetings: what the computer plays, from the sound server's output monitor
  libpulse-dev
  # FLAC frames of the streamed dictation; `flac` for the encoder benchmark
  libflac++-dev flac
  # desktop windows (GTK 3 + WebKitGTK) and X11 global shortcuts; GTK 4 for
  # the accessibility tests' GTK 4 application
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libgtk-4-dev
  # the window icon: drawn with cairo, decoded with libpng at build time
  libcairo2-dev libpng-dev
  # GdkPixbuf's SVG loader: the panel draws the menu-bar item's symbolic
  # icons with it, and the tray test draws them the same way (a Recommends
  # of GTK, so --no-install-recommends leaves it out on a bare system)
  librsvg2-common
  # tests and benchmarks (gdb: a failing program test prints the threads'
  # stacks of a program that did not quit)
  libgtest-dev libgmock-dev libbenchmark-dev libsoxr-dev gdb
  # spoken test audio, made at test time
  espeak-ng sox
  # a real Secret Service for the key store tests
  gnome-keyring dbus dbus-bin libsecret-tools
  # the window tests: a virtual X display, and XTest to type shortcut keys
  xvfb xauth libxtst-dev
  # the local speech servers: whose process listens on a port, and its name
  lsof procps
  # the local model server script's tests run it under Debian's python3
  python3
  # trigger keys, key posting and the clipboard on X11
  libxi-dev libxfixes-dev
  # text units (ICU), the accessibility bus, event sounds, the output mute
  libicu-dev libatspi2.0-dev at-spi2-core libcanberra-dev sound-theme-freedesktop pulseaudio-utils
  # file and link transcription: the media decoder and the link downloader
  ffmpeg yt-dlp
  # model archives: tar's bzip2 filter
  tar bzip2
  # the browser opener for sign-in and links
  xdg-utils
  # the pages' browser tests: Debian's Chromium, and WebKitGTK's WebDriver
  chromium webkit2gtk-driver
  # the real-desktop test and the accessibility measurements: a GTK editor
  # to dictate into, a private sound server (its ALSA plugin is how
  # PortAudio reaches it), the user's clipboard
  mousepad pulseaudio libasound2-plugins xclip
  # and under a window manager: a terminal, a Qt 5 and a GTK 4 editor, Firefox
  openbox xterm featherpad gnome-text-editor firefox-esr
  # a mail program whose compose window is a rich-text editor
  thunderbird
  # the overlay's pill under a compositing manager
  xcompmgr
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Node.js and npm build the web pages. A Node.js already on the machine is
# kept (Debian's own is older than the page build wants); Debian's is only
# the fallback when there is none.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web pages' packages, installed from the lock file whenever it is newer
# than what web/node_modules holds (npm ci writes its own copy last).
web="$(cd "$(dirname "$0")/.." && pwd)/web"
if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  npm ci --prefix "$web" --no-audit --no-fund
fi

# whisper.cpp's server, built once into the cache folder that every build
# tree copies it from (scripts/whisper-server.sh). KELVOR_WHISPER_LATER=1
# leaves it to the caller (the test command builds it beside the program's
# own build; the build's copy step waits for it).
if [ "${KELVOR_WHISPER_LATER:-0}" != 1 ]; then
  "$(cd "$(dirname "$0")" && pwd)/whisper-server.sh"
fi
