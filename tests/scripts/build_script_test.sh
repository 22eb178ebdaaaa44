#!/usr/bin/env bash
# The build behind `make run` in a folder that a test build with automation configured before: the program
# it makes must be compiled without automation.
set -euo pipefail
source_dir=$1
dir=$(mktemp -d /tmp/halvenor-build-script.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVENOR_AUTOMATION=ON -DHALVENOR_TESTS=OFF \
  >/dev/null
grep -q -- '-DHALVENOR_AUTOMATION=1' "$dir/src/host/CMakeFiles/halvenor.dir/flags.make" ||
  { echo "the seeded folder is not an automation build"; exit 1; }
bash "$source_dir/scripts/build.sh" "$dir" --configure-only
if ! grep -q -- '-DHALVENOR_AUTOMATION=0' "$dir/src/host/CMakeFiles/halvenor.dir/flags.make"; then
  echo "scripts/build.sh kept automation on in a folder whose cache had it:"
  grep -- 'HALVENOR_AUTOMATION' "$dir/src/host/CMakeFiles/halvenor.dir/flags.make" "$dir/CMakeCache.txt"
  exit 1
fi
echo "1 passed, 0 failed"
