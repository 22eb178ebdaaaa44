#!/usr/bin/env bash
# Builds each fuzz target with clang's libFuzzer and runs it for the given number of seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out"
for target in fuzz/*_fuzz.cpp; do
  [ -e "$target" ] || continue
  name=$(basename "$target" .cpp)
  # Each target names the support sources it needs on its first line: "// sources: a.cpp b.cpp".
  srcs=$(sed -n '1s#^// sources:##p' "$target")
  paths=()
  for s in $srcs; do paths+=("src/support/$s"); done
  clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -Isrc "$target" "${paths[@]}" -o "$out/$name"
  mkdir -p "$out/$name.corpus"
  "$out/$name" -max_total_time="$seconds" -print_final_stats=0 "$out/$name.corpus" 2>"$out/$name.log" || {
    tail -n 40 "$out/$name.log"; exit 1; }
  echo "$name: ran ${seconds}s without a finding"
done
