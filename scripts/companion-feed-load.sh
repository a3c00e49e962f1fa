#!/usr/bin/env bash
# Holds a hundred event-stream readers on the companion for a full minute (the suite holds
# them for 11 s), every update checked at each reader. Usage: companion-feed-load.sh [MODE]
# [SECONDS], MODE asan (default) or tsan, SECONDS 60 by default.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-asan}
seconds=${2:-60}
dir=build/$mode
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DVORLIND_MODE="$mode"
fi
ninja -C "$dir" -j"${VORLIND_JOBS:-2}" companion_feeds_test
VORLIND_SOURCE_DIR=$PWD VORLIND_FEED_HOLD_SECONDS=$seconds \
  "$dir/tests/engine/companion/companion_feeds_test" \
  --gtest_filter='CompanionFeeds.HundredStreamsHeldGetEveryUpdateInOrder'
