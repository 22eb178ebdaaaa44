#!/usr/bin/env bash
# Builds everything and runs every test: the web interface's, the fuzz smoke runs (FUZZ_SECONDS each),
# the ThreadSanitizer build of the concurrent parts, the sanitizer build (ASan and UBSan, window and tray
# included) and the full C++ suite. Whatever needs a display, a session bus or a keyring runs inside a
# private desktop session.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The window and whole-program tests each start WebKit processes: run them with fewer at a time so a
# loaded machine does not starve them; everything else runs fully parallel.
host_jobs=$(( jobs > 4 ? 4 : jobs ))

# ctest over one build folder, inside a private session: the tests without a window in parallel, then
# the window tests, leaving out those matching the third argument.
run_suite() {
  local build=$PWD/$1 timeout=$2 leave_out=${3:-^$}
  bash scripts/with-session.sh bash -c "
    ctest --test-dir $build --output-on-failure -j$jobs --timeout $timeout -LE host &&
    ctest --test-dir $build --output-on-failure -j$host_jobs --timeout $timeout -L host -E '$leave_out'"
}

if [ -f web/package.json ]; then
  echo "== web interface"
  (cd web && npm test)
fi

echo "== fuzz smoke"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}"

echo "== thread sanitizer (task pool, lock, wake signal, authorization state)"
cmake -S . -B build-tsan -DHALVENOR_TSAN=ON -DHALVENOR_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target support_concurrency_test connection_authorization_state_test
# The bridge's tests stay out: JavaScriptCore's collector stops threads in a way ThreadSanitizer's
# interceptors can deadlock on, inside WebKit rather than in our code.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt" \
  bash scripts/with-session.sh bash -c '
    timeout 900 build-tsan/tests/support_concurrency_test --gtest_brief=1 &&
    timeout 900 build-tsan/tests/connection_authorization_state_test --gtest_brief=1'

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -DHALVENOR_SANITIZE=ON -DHALVENOR_GUI=ON -DHALVENOR_WERROR=ON -DHALVENOR_AUTOMATION=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
# The whole-program tests (every *EndToEnd suite) start the program as a separate process many times and
# time its quit (and an update's self-test of the new program), which the instrumented program cannot
# keep to on a loaded machine, and they would double the run; the window-geometry round trip waits on the
# display server beside them. The plain suite below runs them all.
ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt" \
  run_suite build-asan 900 '^SingleInstance\.|EndToEnd\.|^MainWindowTest\.CloseHides'

echo "== full suite"
cmake -S . -B build-test -DHALVENOR_WERROR=ON -DHALVENOR_AUTOMATION=ON >/dev/null
cmake --build build-test -j"$jobs"
run_suite build-test 600
