#!/usr/bin/env bash
# Fails when the committed front-end bindings (ui/src/bindings.ts, bindings/signatures.json) differ from what
# the core describes now, with a short diff and the command that brings them up to date; then type-checks them
# with their type tests (tsc --noEmit, strict).
#   scripts/check-bindings.sh [build folder]   (default: build/sanitize; nuvek-bindgen must be built there)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/sanitize}

fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
"$build/bindings/nuvek-bindgen" "$fresh/bindings.ts" "$fresh/signatures.json"
stale=0
for pair in ui/src/bindings.ts:bindings.ts bindings/signatures.json:signatures.json; do
  committed=${pair%%:*}
  generated=$fresh/${pair##*:}
  if ! diff -u --label "$committed (committed)" --label "$committed (generated)" "$root/$committed" "$generated" \
      >"$generated.diff"; then
    echo "check-bindings: $committed differs from what the core describes:"
    head -n 40 "$generated.diff"
    stale=1
  fi
done
if [ "$stale" -ne 0 ]; then
  echo "check-bindings: the committed bindings are stale; run scripts/gen-bindings.sh and commit the result"
  exit 1
fi
# The bindings and their type tests, strict.
(cd "$root/ui" && ./node_modules/.bin/tsc --noEmit -p tsconfig.json)
echo "check-bindings: bindings are current and type-check"
