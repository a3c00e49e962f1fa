#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite in two stages:
#   asan  one clang build: every test under AddressSanitizer + UndefinedBehaviorSanitizer,
#         and each fuzz target for VORLIND_FUZZ_SECONDS (default 10; scripts/fuzz.sh runs
#         them for longer);
#   tsan  the threaded components' tests under ThreadSanitizer.
# Every stage runs even when an earlier one failed. Each prints one summary line, and the
# last line counts the tests of all stages: "N passed, N failed". The exit status is
# non-zero when a build or a test failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
jobs=${VORLIND_JOBS:-$(nproc)}
fuzz_seconds=${VORLIND_FUZZ_SECONDS:-10}

passed=0
failed=0
summaries=()
failures=()

# run_stage MODE: builds build/MODE and runs its tests; a build that fails counts as one
# failed test, so that the totals never hide it.
run_stage() {
  local mode=$1 log dir=build/$1 start=$SECONDS
  local options=()
  # A folder configured earlier keeps its cached figure unless it is passed each time.
  if [ "$mode" = asan ]; then options+=("-DVORLIND_FUZZ_SECONDS=$fuzz_seconds"); fi
  if ! bash scripts/build.sh "$mode" "${options[@]}"; then
    failed=$((failed + 1))
    summaries+=("$mode: build failed ($((SECONDS - start)) s)")
    return
  fi
  log=$(mktemp)
  rm -rf "$dir/Testing/hangs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --no-tests=error) 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  # ctest's own tally: "100% tests passed, 0 tests failed out of 57".
  local line p f total
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  # A failing test's own lines and the head of each sanitizer report, which a log shown
  # only by its beginning and its end may cut from the middle of a long test output.
  local lines
  lines=$({
    grep -E -A4 ': Failure$' "$log" | head -n 40
    grep -E -A14 'ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$log" |
      head -n 45
  })
  if [ -n "$lines" ]; then failures+=("$mode: failed expectations and sanitizer reports" "$lines"); fi
  rm -f "$log"
  if [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    p=$((total - f))
  else
    # No tally: ctest itself failed (no tests found, a bad configuration).
    p=0
    f=1
  fi
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  passed=$((passed + p))
  failed=$((failed + f))
  summaries+=("$mode: $p passed, $f failed ($((SECONDS - start)) s)")
}

run_stage asan
run_stage tsan

# A test binary that hung left its threads' stacks (cmake/test_main.cpp): a few lines of
# each come here, just before the tally, where a log shown only by its end still has them.
for mode in asan tsan; do
  reports=(build/$mode/Testing/hangs/*.txt)
  if [ -e "${reports[0]}" ]; then
    echo
    echo "$mode: hang reports in build/$mode/Testing/hangs"
    python3 scripts/hang-digest.py "${reports[@]}" | head -n 40
  fi
done

if [ "${#failures[@]}" -gt 0 ]; then echo; printf "%s\n" "${failures[@]}"; fi
echo
for s in "${summaries[@]}"; do echo "$s"; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
