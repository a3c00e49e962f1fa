#!/usr/bin/env bash
# scripts/fuzz.sh [NAME-REGEX]: builds the libFuzzer targets alone (build/fuzz, clang) and
# runs every one of them (or those whose name matches) for VORLIND_FUZZ_SECONDS each
# (default 60), VORLIND_FUZZ_JOBS at a time (default 2). Each run starts from the seeds in
# the tree and from what earlier runs found (build/fuzz/corpus/<target>). With
# VORLIND_FUZZ_MERGE=1 the inputs that add coverage are merged into the tree's seed folder
# afterwards, so that the corpus in the tree grows from long runs. A finding (crash, leak,
# time-out, out-of-memory) fails the run; its reproducer is left in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${VORLIND_FUZZ_SECONDS:-60}
jobs=${VORLIND_FUZZ_JOBS:-2}
filter=${1:-.}
bash scripts/install-deps.sh
CC=clang CXX=clang++ bash scripts/build.sh fuzz -DVORLIND_FUZZ_SECONDS="$seconds"
dir=build/fuzz
status=0
ctest --test-dir "$dir" -L fuzz -R "$filter" -j "$jobs" --output-on-failure || status=$?

if [ "${VORLIND_FUZZ_MERGE:-0}" = 1 ]; then
  # Each test's command line names the binary, the found corpus and the tree's seeds.
  ctest --test-dir "$dir" -L fuzz -R "$filter" --show-only=json-v1 |
    python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    cmd = t["command"]
    dirs = [a for a in cmd[1:] if not a.startswith("-")]
    if len(dirs) >= 2:
        print(cmd[0], dirs[0], dirs[1])
' | while read -r binary found seeds; do
    echo "== merging $(basename "$binary") into $seeds"
    "$binary" -merge=1 -timeout=10 -rss_limit_mb=4096 "$seeds" "$found" 2>&1 | tail -n 1
  done
fi
exit "$status"
