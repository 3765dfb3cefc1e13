#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in a
# normal build, once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

start=$(date +%s)
phase() { echo "== $* (at $(($(date +%s) - start)) s)"; }

KELVOR_WHISPER_LATER=1 scripts/setup.sh
# whisper.cpp's server builds beside the program's own build: on a machine
# whose cache is empty this overlaps its slow configure and link steps with
# the other compiles. The build's copy step waits for it (the cache's lock).
mkdir -p build
scripts/whisper-server.sh > build/whisper-server-build.log 2>&1 &
whisper_build=$!

# Benchmarks are not run here, so neither tree builds them. Both trees are
# compiled without optimisation or debug information (-O0 -g0): on 2 cores
# that halves the builds, and the tests run in seconds either way. Backtraces
# and sanitizer reports still name the functions; for files and lines, build
# a tree of your own with -g.
phase "build"
scripts/build.sh build -DKELVOR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0 -DNDEBUG" -DCMAKE_C_FLAGS_DEBUG="-O0 -g0 -DNDEBUG"
if ! wait "$whisper_build"; then
  cat build/whisper-server-build.log >&2
  exit 1
fi
# The sanitizer tree builds while the normal tree's tests run, at the lowest
# priority: the tests spend much of their time waiting on their peers, and
# the build takes only the processor time they leave. Its own tests follow
# once the normal tree's are done, beside the page and browser tests (they
# too mostly wait): their output is printed when they end.
# (Its own process group, so that a failure here stops the compilers too.)
asan_env="ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
normal_done=build/normal-tests-done
rm -f "$normal_done" build/asan-tests.log
# ctest's slots: three a core, as most tests wait on timers, their peers or
# real time (the desks take two slots each).
slots=$((jobs * 3))
setsid bash -c '
  nice -n 19 scripts/build.sh build-asan -DKELVOR_SANITIZE=ON -DKELVOR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" -DCMAKE_C_FLAGS_DEBUG="-O0 -g0" > build/asan-build.log 2>&1 || exit 10
  built=$(date +%s)
  while [ ! -e "$1" ]; do sleep 1; done
  echo "== the sanitizer tree: built at $((built - $4)) s, its tests from $(($(date +%s) - $4)) s" > build/asan-tests.log
  env $2 ctest --test-dir build-asan --output-on-failure -j "$3" >> build/asan-tests.log 2>&1 || exit 20
  echo "== the sanitizer tree'"'"'s tests ended at $(($(date +%s) - $4)) s" >> build/asan-tests.log
' asan "$normal_done" "$asan_env" "$slots" "$start" &
asan=$!
trap 'kill -- "-$asan" 2>/dev/null || true' EXIT

phase "tests (the sanitizer tree builds meanwhile)"
ctest --test-dir build --output-on-failure -j "$slots"
touch "$normal_done"

phase "web page tests (the sanitizer tree's tests run meanwhile once it is built)"
npm test --prefix web

phase "browser tests: the main window in Chromium and WebKitGTK (screenshots in build/web-shots)"
KELVOR_BUILD="$PWD/build" npm run --prefix web e2e
KELVOR_BUILD="$PWD/build" xvfb-run -a -s "-screen 0 1280x1024x24" npm run --prefix web e2e:webkit

phase "the sanitizer tree (AddressSanitizer + UBSan): its build and tests"
status=0
wait "$asan" || status=$?
trap - EXIT
if [[ $status == 10 ]]; then
  tail -n 200 build/asan-build.log >&2
  exit 1
fi
cat build/asan-tests.log
[[ $status == 0 ]] || exit 1
phase "done"
