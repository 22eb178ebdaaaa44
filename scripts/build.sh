#!/usr/bin/env bash
# Builds the web interface and the program into the given folder (default: build); with --configure-only
# after the folder it stops once the folder is configured.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
configure_only=0
if [ "${1:-}" = "--configure-only" ]; then configure_only=1; shift; fi
# The program a user runs never allows automation, which would let it honour the test variables (a page
# script, an update key): a test build once configured in the same folder leaves the option on in its cache.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVENOR_AUTOMATION=OFF "$@" >/dev/null
[ "$configure_only" -eq 1 ] && exit 0
cmake --build "$dir" -j"$(nproc)"
