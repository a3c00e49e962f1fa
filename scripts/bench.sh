#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them; arguments go to each benchmark binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release -DVORLIND_BENCH=ON
for b in $(find build/release/bench -type f -executable -name '*_bench' | sort); do
  echo "== $b"
  "$b" "$@"
done
