#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in a
# normal build, once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

start=$SECONDS
phase() { echo "== $* (at $((SECONDS - start)) s)"; }

KELVOR_WHISPER_LATER=1 scripts/setup.sh
# Everything from here on runs with Debian's own PATH. The program looks for
# a python3 that can run its model servers at every start, and an interpreter
# manager's shims in a developer's PATH (pyenv's take half a second of
# processor time each) would be run at each of the tests' program starts.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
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
# a tree of your own with -g. The two trees compile the test code with the
# same arguments (the sanitizer tree instruments only the product), so the
# sanitizer tree takes the normal tree's test objects from the compiler cache.
flags=(-DKELVOR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" -DCMAKE_C_FLAGS_DEBUG="-O0 -g0")
phase "build"
scripts/build.sh build "${flags[@]}"
if ! wait "$whisper_build"; then
  cat build/whisper-server-build.log >&2
  exit 1
fi
# The sanitizer tree builds while the normal tree's tests run: they spend
# much of their time waiting on their peers. Then, in the same background
# job, its unit tests run, mostly beside the real-desktop roads and the
# browser tests, which leave the processors idle much of the time; its own
# display tests and roads run at the end, alone. The job runs in a session of
# its own: a scheduling group of its own, which the kernel gives about as
# much processor time as the tests together, nice or not. In the tests' own
# group, where its nice value would count, the real-desktop roads lost
# speech (docs/testing.md, "The test command").
phase "tests (the sanitizer tree builds meanwhile, then runs its unit tests)"
sanitizers=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
setsid nice -n 19 bash -c '
  scripts/build.sh build-asan -DKELVOR_SANITIZE=ON "${@:3}" > build/asan-build.log 2>&1 || exit 3
  env $1 $2 ctest --test-dir build-asan --output-on-failure -j '"$((2 * jobs))"' -LE gui > build/asan-unit-tests.log 2>&1 || exit 4
' sanitizer-tree "${sanitizers[@]}" "${flags[@]}" &
asan_job=$!
# (its own process group, so that a failure here stops its compilers and tests too)
trap 'kill -- "-$asan_job" 2>/dev/null || true' EXIT
ctest --test-dir build --output-on-failure -j "$((2 * jobs))"

phase "web page tests"
npm test --prefix web

phase "browser tests: the main window in Chromium and WebKitGTK (screenshots in build/web-shots)"
KELVOR_BUILD="$PWD/build" npm run --prefix web e2e
KELVOR_BUILD="$PWD/build" xvfb-run -a -s "-screen 0 1280x1024x24" npm run --prefix web e2e:webkit

phase "the sanitizer tree's build and unit tests: the rest"
asan_rc=0
wait "$asan_job" || asan_rc=$?
trap - EXIT
if [ "$asan_rc" = 3 ]; then
  tail -n 200 build/asan-build.log >&2
  exit 1
fi
cat build/asan-unit-tests.log
if [ "$asan_rc" != 0 ]; then exit 1; fi
phase "tests (AddressSanitizer + UBSan): the display tests and the real-desktop roads"
env "${sanitizers[@]}" ctest --test-dir build-asan --output-on-failure -j "$((2 * jobs))" -L gui
phase "done"
