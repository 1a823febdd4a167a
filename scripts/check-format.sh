#!/usr/bin/env bash
# Checks that C++ files are formatted as .clang-format says: the files given,
# or every tracked C++ file of the tree. Names each file that is not (with
# its first unformatted line) and exits 1; changes nothing. To format a
# file: clang-format-14 -i FILE.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
formatter="${CLANG_FORMAT:-clang-format-14}"
if ! command -v "$formatter" >/dev/null; then
  echo "check-format: $formatter is missing (Debian: apt-get install clang-format-14)" >&2
  exit 2
fi
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp')
fi
[ "${#files[@]}" -gt 0 ] || exit 0
for f in "${files[@]}"; do
  if [ ! -f "$f" ]; then echo "check-format: no such file: $f" >&2; exit 2; fi
done
# One run over every file; each violation is reported as file:line:col.
out="$(printf '%s\0' "${files[@]}" | xargs -0 "$formatter" --style=file --dry-run -Werror 2>&1)"
rc=$?
slips="$(printf '%s\n' "$out" | sed -nE 's/^(.+):([0-9]+):[0-9]+: error: .*clang-format-violations.*$/\1:\2/p' |
  awk -F: '!seen[$1]++')"
if [ -n "$slips" ]; then
  printf '%s\n' "$slips" | sed 's/^/check-format: not formatted: /'
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  printf '%s\n' "$out" >&2
  exit 2
fi
exit 0
