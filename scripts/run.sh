#!/usr/bin/env bash
# Installs what is missing, builds Nuvek (optimised) and starts it. Stop it with Ctrl+C.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVEK_BUILD_TESTS=OFF -DNUVEK_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target nuvek
exec "$build/src/app/nuvek"
