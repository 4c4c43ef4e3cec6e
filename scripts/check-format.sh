#!/usr/bin/env bash
# Fails when a C++ file of the project's own is not formatted as .clang-format says, and names each one.
# One formatter version for everyone: another clang-format release breaks some lines differently.
# `scripts/check-format.sh --fix` formats them in place instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
formatter=clang-format-14
command -v "$formatter" >/dev/null 2>&1 || { echo "format: $formatter is missing (scripts/setup.sh installs it)" >&2; exit 1; }
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' '*.c' ':!:ui/node_modules/*')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$formatter" -i
  exit 0
fi
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -n 20 -P "$(nproc)" sh -c \
  'for f; do "$0" --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$formatter" | sort)
if [ -n "$bad" ]; then
  echo "format: $(wc -l <<<"$bad") file(s) are not formatted as .clang-format says (scripts/check-format.sh --fix):" >&2
  echo "$bad" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
