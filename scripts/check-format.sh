#!/usr/bin/env bash
# scripts/check-format.sh: fails, listing the files, when a C or C++ file of the tree
# differs from what clang-format makes of it (.clang-format at the top).
set -euo pipefail
cd "$(dirname "$0")/.."
bad=()
while IFS= read -r f; do
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done < <(git ls-files '*.cpp' '*.h' '*.c')
if [ ${#bad[@]} -ne 0 ]; then
  printf 'Not formatted (clang-format -i FILE):\n'; printf '  %s\n' "${bad[@]}"
  exit 1
fi
