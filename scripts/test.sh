#!/usr/bin/env bash
# Builds everything and runs every test: the web interface's, the sanitizer build's unit tests, the fuzz
# smoke runs, and the full C++ suite inside a private desktop session (display, session bus, keyring).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

if [ -f web/package.json ]; then
  echo "== web interface"
  (cd web && npm test)
fi

echo "== sanitizer build (unit tests)"
cmake -S . -B build-asan -DHALVENOR_SANITIZE=ON -DHALVENOR_GUI=OFF -DHALVENOR_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 300

echo "== fuzz smoke"
bash scripts/fuzz.sh 5

echo "== full suite"
cmake -S . -B build-test -DHALVENOR_WERROR=ON -DHALVENOR_AUTOMATION=ON >/dev/null
cmake --build build-test -j"$jobs"
# The window and whole-program tests each start WebKit processes: run them with fewer at a time so a
# loaded machine does not starve them; everything else runs fully parallel.
bash scripts/with-session.sh bash -c "ctest --test-dir build-test --output-on-failure -j$jobs --timeout 600 -LE host &&
  ctest --test-dir build-test --output-on-failure -j$(( jobs > 4 ? 4 : jobs )) --timeout 600 -L host"
