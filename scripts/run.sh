#!/usr/bin/env bash
# Installs what is missing, builds Nuvek (optimised) and starts it. Stop it with Ctrl+C.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/release"

say() { printf 'run.sh: %s\n' "$*"; }

say "1/3 installing what is missing (Debian packages, ONNX Runtime, the voice-activity model)"
"$root/scripts/setup.sh"

say "2/3 building Nuvek in $build (the first build takes several minutes)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVEK_BUILD_TESTS=OFF -DNUVEK_BUILD_BENCH=OFF
# nuvek-ipc too: the README drives the commands through it.
cmake --build "$build" -j "$(nproc)" --target nuvek nuvek-ipc

say "3/3 starting Nuvek"
# Nuvek's lines pass through unchanged; once it is ready, one line says how to stop it. The reader ignores
# Ctrl+C so that it still shows Nuvek's last lines while Nuvek shuts down.
"$build/src/app/nuvek" | {
  trap '' INT
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line"
    case $line in
      *"Nuvek ready"*) say "Nuvek is running; stop it with Ctrl+C" ;;
    esac
  done
}
