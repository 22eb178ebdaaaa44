#!/usr/bin/env bash
# Builds each fuzz target with clang's libFuzzer (ASan and UBSan on) and runs it for the given number of
# seconds: `scripts/fuzz.sh [seconds] [target...]`.
#
# Each target names what it needs on its first lines: the sources under src/ (globs allowed) and the
# pkg-config packages to link, e.g.
#   // sources: connection/*.cpp support/*.cpp
#   // packages: libcurl libsodium
# Objects are shared between targets and rebuilt only when a source or one of its headers changed.
# GCC 12's libstdc++ needs a clang newer than 14 for std::expected: clang-19 from Debian.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
out=build-fuzz
cxx=${FUZZ_CXX:-clang++-19}
jobs=$(nproc)
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all -Isrc)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in fuzz/*_fuzz.cpp; do [ -e "$t" ] && targets+=("$(basename "$t" .cpp)"); done
fi

header_field() {  # header_field <file> <name>: the words after "// <name>:" in the first lines
  sed -n "1,5s#^// $2:##p" "$1"
}

sources_of() {  # the sources a target names, globs expanded, paths under src/
  local word
  for word in $(header_field "fuzz/$1.cpp" sources); do
    # shellcheck disable=SC2086  # the glob is meant to expand
    (cd src && ls -1 $word)
  done
}

object_of() { echo "$out/obj/${1%.cpp}.o"; }

stale() {  # stale <object>: missing, or older than its source or any header it read
  local object=$1 dep
  [ -e "$object" ] && [ -e "${object%.o}.d" ] || return 0
  for dep in $(sed -e 's/\\$//' -e 's/^[^:]*://' "${object%.o}.d"); do
    [ "$dep" -nt "$object" ] && return 0
  done
  return 1
}

# The headers of every package the targets name are on every compile's path.
target_packages=$(for t in "${targets[@]}"; do header_field "fuzz/$t.cpp" packages; done | tr ' ' '\n' | sort -u)

compile() {  # compile <source under src/>
  local object
  object=$(object_of "$1")
  mkdir -p "$(dirname "$object")"
  # shellcheck disable=SC2086  # one word per package
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link $(pkg-config --cflags libcurl libsodium $target_packages) -MMD \
    -c "src/$1" -o "$object"
}

# Every source once, in parallel.
mapfile -t all_sources < <(for t in "${targets[@]}"; do sources_of "$t"; done | sort -u)
running=0
for s in "${all_sources[@]}"; do
  stale "$(object_of "$s")" || continue
  compile "$s" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
while [ "$running" -gt 0 ]; do wait -n; running=$((running - 1)); done

for name in "${targets[@]}"; do
  objects=()
  while read -r s; do objects+=("$(object_of "$s")"); done < <(sources_of "$name")
  packages=$(header_field "fuzz/$name.cpp" packages)
  # shellcheck disable=SC2086  # one word per library flag
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "fuzz/$name.cpp" "${objects[@]}" \
    ${packages:+$(pkg-config --cflags --libs $packages)} -lpthread -o "$out/$name"
  mkdir -p "$out/$name.corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  "$out/$name" -max_total_time="$seconds" -print_final_stats=0 "$out/$name.corpus" "${seeds[@]}" \
    2>"$out/$name.log" || { tail -n 40 "$out/$name.log"; exit 1; }
  echo "$name: ran ${seconds}s without a finding"
done
