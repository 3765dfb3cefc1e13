#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in a
# normal build, once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/setup.sh

echo "== build"
scripts/build.sh build
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== web page tests"
npm test --prefix web

echo "== browser tests: the main window in Chromium and WebKitGTK (screenshots in build/web-shots)"
KELVOR_BUILD="$PWD/build" npm run --prefix web e2e
KELVOR_BUILD="$PWD/build" xvfb-run -a -s "-screen 0 1280x1024x24" npm run --prefix web e2e:webkit

echo "== build (AddressSanitizer + UBSan)"
scripts/build.sh build-asan -DKELVOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== tests (AddressSanitizer + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
