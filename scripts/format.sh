#!/usr/bin/env bash
# Lays out our C++ sources with clang-format (.clang-format holds the rules).
#   scripts/format.sh            rewrites every tracked C++ file that differs
#   scripts/format.sh --check    lists the files that differ, fails if any do
#   scripts/format.sh FILE...    rewrites only those
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-14
command -v "$formatter" >/dev/null || formatter=clang-format
check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c' | grep -v '^webui/')
fi
if ((check)); then
  # One run over all files; each line of a difference names its file.
  mapfile -t bad < <(printf '%s\0' "${files[@]}" |
    xargs -0 -n 100 "$formatter" --dry-run -Werror 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u)
  if ((${#bad[@]} > 0)); then
    printf '%s\n' "${bad[@]}"
    echo "${#bad[@]} file(s) not laid out as .clang-format says: run scripts/format.sh" >&2
    exit 1
  fi
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$formatter" -i
fi
