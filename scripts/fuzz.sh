#!/usr/bin/env bash
# Builds each fuzz target with clang's libFuzzer (ASan and UBSan on) and runs it for the given number of
# seconds: `scripts/fuzz.sh [seconds] [target...]`; `scripts/fuzz.sh --build [target...]` only builds.
# The targets run side by side, one core each (at most FUZZ_JOBS, default the number of cores, at a time).
#
# Each target names what it needs on its first lines: the sources under src/ (globs allowed) and the
# pkg-config packages to link, e.g.
#   // sources: connection/*.cpp support/*.cpp
#   // packages: libcurl libsodium
# Objects are shared between targets and rebuilt only when a source or one of its headers changed; they go
# through the compiler cache when there is one (paths relative to the clone, so every clone shares it).
# GCC 12's libstdc++ needs a clang newer than 14 for std::expected: clang-19 from Debian.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60 build_only=0
case "${1:-}" in
  --build) build_only=1; shift;;
  '') ;;
  *) seconds=$1; shift;;
esac
out=build-fuzz
cxx=${FUZZ_CXX:-clang++-19}
jobs=${FUZZ_JOBS:-$(nproc)}
flags=(-std=c++2b -O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all -Isrc)
cache=()
command -v ccache >/dev/null && cache=(env CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 ccache)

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

object_of() { echo "$out/obj/${1%.cpp}.o"; }  # a source under src/, or fuzz/<target>.cpp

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

compile() {  # compile <source under src/ | fuzz/<target>.cpp>
  local object source=src/$1
  object=$(object_of "$1")
  case "$1" in fuzz/*) source=$1;; esac
  mkdir -p "$(dirname "$object")"
  # shellcheck disable=SC2086  # one word per package
  "${cache[@]}" "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link $(pkg-config --cflags libcurl libsodium $target_packages) -MMD \
    -c "$source" -o "$object"
}

# runs <command...>: at most $jobs at a time; wait_all: waits for every one, false if any failed.
running=0 failed=0
runs() {
  "$@" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || failed=1; running=$((running - 1)); fi
}
wait_all() {
  while [ "$running" -gt 0 ]; do wait -n || failed=1; running=$((running - 1)); done
  [ "$failed" -eq 0 ]
}

# Every source and every target's own file once, in parallel.
mapfile -t all_sources < <(for t in "${targets[@]}"; do sources_of "$t"; echo "fuzz/$t.cpp"; done | sort -u)
for s in "${all_sources[@]}"; do
  stale "$(object_of "$s")" || continue
  runs compile "$s"
done
wait_all

link() {  # link <target>, unless it is newer than all its objects
  local name=$1 objects=() packages object fresh=1
  while read -r s; do objects+=("$(object_of "$s")"); done < <(sources_of "$name"; echo "fuzz/$name.cpp")
  [ -e "$out/$name" ] || fresh=0
  for object in "${objects[@]}"; do [ "$object" -nt "$out/$name" ] && fresh=0; done
  [ "$fresh" -eq 0 ] || return 0
  packages=$(header_field "fuzz/$name.cpp" packages)
  # shellcheck disable=SC2086  # one word per library flag
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "${objects[@]}" ${packages:+$(pkg-config --libs $packages)} -lpthread \
    -o "$out/$name"
}
for name in "${targets[@]}"; do runs link "$name"; done
wait_all
[ "$build_only" -eq 0 ] || exit 0

fuzz() {  # fuzz <target>: its output in its log, a line when it ends
  local name=$1 seeds=()
  mkdir -p "$out/$name.corpus"
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  if "$out/$name" -max_total_time="$seconds" -print_final_stats=0 "$out/$name.corpus" "${seeds[@]}" \
    2>"$out/$name.log"; then
    echo "$name: ran ${seconds}s without a finding"
  else
    echo "$name: found a fault:"
    tail -n 40 "$out/$name.log"
    return 1
  fi
}
for name in "${targets[@]}"; do runs fuzz "$name"; done
wait_all
