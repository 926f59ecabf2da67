#!/usr/bin/env bash
# Checks that every tracked C and C++ source is formatted as the project's .clang-format
# says. Lists each file that is off, with the first lines of what formatting would change,
# and how to fix them all; exits non-zero when any file is off.
#   scripts/check-format.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || { echo "format: clang-format is not installed" >&2; exit 1; }

mapfile -t files < <(git ls-files '*.c' '*.h' '*.cc' '*.cpp' '*.hpp')
# Files deleted in the work tree are skipped; the rest are checked a few at a time.
mapfile -t off < <(
  for file in "${files[@]}"; do [ -f "$file" ] && printf '%s\0' "$file"; done |
    xargs -0 -r -P 4 -n 16 sh -c \
      'for f; do clang-format --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' _ |
    sort)

if ((${#off[@]} == 0)); then
  echo "format: all ${#files[@]} C/C++ sources follow .clang-format"
  exit 0
fi
echo "format: ${#off[@]} of ${#files[@]} C/C++ sources do not follow .clang-format:"
for file in "${off[@]}"; do
  echo "  $file"
  clang-format --style=file "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" - |
    sed -n '3,12s/^/      /p'
done
echo "format: fix with: clang-format -i ${off[*]}"
exit 1
