#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#   every test under AddressSanitizer + UndefinedBehaviorSanitizer,
#   the threaded components' tests under ThreadSanitizer,
#   each fuzz target for a short run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${VORLIND_JOBS:-$(nproc)}

bash scripts/build.sh asan
(cd build/asan && ctest -j "$jobs" --output-on-failure)

bash scripts/build.sh tsan
(cd build/tsan && ctest -j "$jobs" --output-on-failure)

bash scripts/build.sh fuzz
(cd build/fuzz && ctest -j "$jobs" --output-on-failure --no-tests=ignore)
