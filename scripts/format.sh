#!/usr/bin/env bash
# Applies .clang-format to every C++ file in the repository; with --check it changes nothing and
# fails, listing the files, when any file differs from its formatted form.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then check=1; fi
if ! command -v clang-format >/dev/null; then
  echo "clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -co --exclude-standard '*.cpp' '*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "$check" -eq 0 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One run over every file takes seconds where a run per file took a minute; only when it fails
# are the files looked at one by one, to name them.
if clang-format --dry-run --Werror "${files[@]}" >/dev/null 2>&1; then
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "Not formatted (run scripts/format.sh):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
