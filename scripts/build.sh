#!/usr/bin/env bash
# scripts/build.sh MODE [cmake options...]: configures (once) and builds build/MODE.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=$1; shift
dir=build/$mode
if [ "$mode" = asan ] || [ "$mode" = tsan ] || [ "$mode" = fuzz ]; then
  # These builds are clang's (see CMakeLists.txt). A folder configured with another
  # compiler by an older checkout is configured afresh; its objects are rebuilt anyway.
  cache=$dir/CMakeCache.txt
  if [ -f "$cache" ] && [ -z "${CXX:-}" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$cache"; then
    rm -rf "$cache" "$dir/CMakeFiles" "$dir/build.ninja"
  fi
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DVORLIND_MODE="$mode" "$@"
else
  # Re-configure every time: a folder that gained its first CMakeLists.txt is picked up.
  cmake "$dir" "$@" >/dev/null
fi
jobs=${VORLIND_JOBS:-$(nproc)}
cmake --build "$dir" -j "$jobs"
