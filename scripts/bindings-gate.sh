#!/usr/bin/env bash
# Runs the front-end bindings gate: ui/src/bindings.ts compiled by tsc into a temporary folder, and its command
# object checked under `node --test` against bindings/signatures.json and the commands' described parameters.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$root/ui" && ./node_modules/.bin/tsc src/bindings.ts --outDir "$out" --rootDir src --module commonjs \
  --moduleResolution node10 --target ES2022 --lib ES2022,DOM --strict --skipLibCheck --noEmit false \
  --verbatimModuleSyntax false --isolatedModules false)
# The compiled files are CommonJS, whatever ui/package.json says of its own.
echo '{"type":"commonjs"}' >"$out/package.json"
NUVEK_BINDINGS_JS="$out/bindings.js" node --test "$root/ui/gate/bindings-gate.mjs"
