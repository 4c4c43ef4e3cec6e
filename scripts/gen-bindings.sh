#!/usr/bin/env bash
# Regenerates the front-end's typed bindings (ui/src/bindings.ts) and the signature file
# (bindings/signatures.json) from the core's command signatures and type catalogue. Commit both afterwards.
#   scripts/gen-bindings.sh [build folder]     (default: build/sanitize, the folder scripts/test.sh builds)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/sanitize}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVEK_SANITIZE=ON -DNUVEK_BUILD_TESTS=ON
fi
cmake --build "$build" --target nuvek-bindgen
"$build/bindings/nuvek-bindgen" "$root/ui/src/bindings.ts" "$root/bindings/signatures.json"
echo "gen-bindings: wrote ui/src/bindings.ts and bindings/signatures.json"
