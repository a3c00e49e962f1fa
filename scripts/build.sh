#!/usr/bin/env bash
# scripts/build.sh MODE [cmake options...]: configures (once) and builds build/MODE.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=$1; shift
dir=build/$mode
extra=()
if [ "$mode" = fuzz ]; then extra+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++); fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DVORLIND_MODE="$mode" "${extra[@]}" "$@"
else
  # Re-configure every time: a folder that gained its first CMakeLists.txt is picked up.
  cmake "$dir" "$@" >/dev/null
fi
jobs=${VORLIND_JOBS:-$(nproc)}
cmake --build "$dir" -j "$jobs"
