#!/usr/bin/env bash
# Builds everything and runs every test: the web interface's, the fuzz smoke runs (FUZZ_SECONDS each),
# the ThreadSanitizer build of the concurrent parts, the sanitizer build (ASan and UBSan, window and tray
# included) and the full C++ suite. Whatever needs a display, a session bus or a keyring runs inside a
# private desktop session.
#
# The work runs in three steps, each made of stages side by side: the three C++ builds (sharing one pool
# of compile jobs), the fuzz targets' build and the web tests; then the fuzz runs and the ThreadSanitizer
# tests; then the sanitizer suite and the plain suite, each with half the test jobs. Each stage's output
# is kept in build-logs/ and shown, with its time, when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
half=$(( jobs > 1 ? jobs / 2 : 1 ))
# The window and whole-program tests each start WebKit processes: run them with fewer at a time so a
# loaded machine does not starve them (four in all, two in each suite); everything else runs fully
# parallel.
host_jobs=$(( jobs > 4 ? 2 : 1 ))
logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"
# The make that runs this script may pass on its own flags; the builds below use their own job server.
unset MAKEFLAGS MFLAGS MAKELEVEL

declare -A stage_pid stage_title
# stage <name> <title> <command...>: starts the command in the background, its output in
# build-logs/<name>.log and its time in build-logs/<name>.seconds.
stage() {
  local name=$1
  stage_title[$name]=$2
  shift 2
  (
    start=$SECONDS status=0
    "$@" >"$logs/$name.log" 2>&1 || status=$?
    echo $((SECONDS - start)) >"$logs/$name.seconds"
    exit $status
  ) &
  stage_pid[$name]=$!
}
# finish <name>...: waits for each stage in turn and shows its output; false if any failed.
finish() {
  local name status=0
  for name; do
    if wait "${stage_pid[$name]}"; then
      echo "== ${stage_title[$name]} ($(cat "$logs/$name.seconds") s)"
    else
      echo "== ${stage_title[$name]}: FAILED ($(cat "$logs/$name.seconds") s)"
      status=1
    fi
    cat "$logs/$name.log"
  done
  return $status
}

configure() {  # configure <build folder> <options...>
  cmake -S . -B "$1" -DHALVENOR_WERROR=ON "${@:2}"
}

# The three C++ builds under one make, so that they share its job server: $jobs compile and link jobs
# in all, and cores that one build leaves idle (linking, discovering tests) serve the others.
cpp_builds() {
  make -j"$jobs" --no-print-directory -f - <<'EOF'
all: asan plain tsan
asan plain tsan:
	+@$(MAKE) -C $(dir_$@) $(targets_$@) >build-logs/build-$@.log 2>&1 || { cat build-logs/build-$@.log; exit 1; }
	@echo "$(dir_$@): built"
dir_asan := build-asan
dir_plain := build-test
dir_tsan := build-tsan
targets_asan := all
targets_plain := all
targets_tsan := support_concurrency_test connection_authorization_state_test
EOF
}

# The ThreadSanitizer run: the task pool, lock, wake signal and authorization state. The bridge's tests
# stay out: JavaScriptCore's collector stops threads in a way ThreadSanitizer's interceptors can deadlock
# on, inside WebKit rather than in our code.
tsan_tests() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt" \
    bash scripts/with-session.sh bash -c '
      timeout 900 build-tsan/tests/support_concurrency_test --gtest_brief=1 &&
      timeout 900 build-tsan/tests/connection_authorization_state_test --gtest_brief=1'
}

# ctest over one build folder, inside a private session: the tests without a window in parallel, then
# the window tests, leaving out those matching the third argument. The time-out only ends a hang: the
# longest window tests start the program ten times, which on a loaded machine takes many minutes.
run_suite() {
  local build=$PWD/$1 timeout=$2 leave_out=${3:-^$}
  bash scripts/with-session.sh bash -c "
    ctest --test-dir $build --output-on-failure -j$half --timeout $timeout -LE host &&
    ctest --test-dir $build --output-on-failure -j$host_jobs --timeout $timeout -L host -E '$leave_out'"
}

# Test builds carry line tables only (-g1: enough for every backtrace and sanitizer report) and the plain
# and ThreadSanitizer builds optimise at -O1: a test file then compiles in about 60 % of the time that
# -O2 with full debug information takes, and the tests wait on processes and the display, not on CPU.
light=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
echo "== configuring the builds"
stage configure-asan "configuring the sanitizer build" configure build-asan -DHALVENOR_SANITIZE=ON -DHALVENOR_GUI=ON \
  -DHALVENOR_AUTOMATION=ON -DCMAKE_BUILD_TYPE=Debug "${light[@]}"
stage configure-plain "configuring the plain build" configure build-test -DHALVENOR_AUTOMATION=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${light[@]}"
stage configure-tsan "configuring the ThreadSanitizer build" configure build-tsan -DHALVENOR_TSAN=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${light[@]}"
finish configure-asan configure-plain configure-tsan >"$logs/configure.log" || { cat "$logs/configure.log"; exit 1; }

failed=0
if [ -f web/package.json ]; then
  stage web "web interface" bash -c 'cd web && npm test'
fi
stage fuzz-build "fuzz targets' build" env FUZZ_JOBS=$(( jobs > 4 ? jobs / 4 : 1 )) bash scripts/fuzz.sh --build
stage builds "sanitizer (ASan + UBSan), plain and ThreadSanitizer builds" cpp_builds
[ -f web/package.json ] && { finish web || failed=1; }
finish fuzz-build builds || failed=1
[ "$failed" -eq 0 ] || exit 1

stage fuzz "fuzz smoke" bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
stage tsan "thread sanitizer (task pool, lock, wake signal, authorization state)" tsan_tests
finish fuzz tsan || failed=1

# The whole-program tests (every *EndToEnd suite) start the program as a separate process many times and
# time its quit (and an update's self-test of the new program), which the instrumented program cannot
# keep to on a loaded machine, and they would double the run; the window-geometry round trip waits on the
# display server beside them. The plain suite runs them all.
asan_suite() {
  export ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt"
  run_suite build-asan 1800 '^SingleInstance\.|EndToEnd\.|^MainWindowTest\.CloseHides'
}
stage asan "sanitizer suite (ASan + UBSan)" asan_suite
stage plain "full suite" run_suite build-test 1500
finish asan plain || failed=1
exit "$failed"
