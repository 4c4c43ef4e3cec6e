#!/usr/bin/env bash
# Installs what is missing, checks the C++ files' style and the coroutine rule, builds the sanitizer configuration (address + undefined), checks that the committed
# front-end bindings are current and type-check, and runs every test: ctest, the bindings gate, the front-end's
# own tests, then the browser tests, whose summary ends the output.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
# Every C++ file of the project in the written style (.clang-format), before anything is built.
"$root/scripts/check-format.sh"

build="$root/build/sanitize"
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVEK_SANITIZE=ON -DNUVEK_BUILD_TESTS=ON -DNUVEK_WERROR=ON
# The coroutine rule that g++ 12 needs (no temporary inside a co_await expression), read from the configured
# compile commands before anything is built.
"$root/scripts/check-coawait.sh" "$build"
build_log=$(mktemp "${TMPDIR:-/tmp}/nuvek-build.XXXXXX")
trap 'rm -f "$build_log"' EXIT
cmake --build "$build" -j "$jobs" 2>&1 | tee "$build_log"

# A warning in the project's own code fails the run, even of the kinds the build lets through (see
# cmake/NuvekArea.cmake): a fresh clone builds without one, so any warning is new. The cache replays a cached
# compile's warnings, so a warm cache hides none.
# Paths are absolute, or relative to the build folder when the cache rewrites them; system headers never warn.
warnings=$(grep -E '^[^[:space:]]+: warning: ' "$build_log" | grep -v '^/usr/' || true)
if [ -n "$warnings" ]; then
  echo "test: the build printed $(wc -l <<<"$warnings") warning(s) in the project's own code:" >&2
  echo "$warnings" >&2
  exit 1
fi

# The committed bindings must be what the core describes now, and type-check.
"$root/scripts/check-bindings.sh" "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/ubsan-webkit.supp}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
# Many tests spend their time waiting on child processes, sockets and the virtual microphone's real-time play,
# so twice as many test jobs as cores keeps the cores busy; the suite is proven to hold at that load with a CPU
# hog on every core beside it (scripts/stress-tests.sh).
ctest --test-dir "$build" --output-on-failure -j "$((2 * jobs))" --timeout 600 --no-tests=error
# The front-end's command object against the signatures, under node --test.
"$root/scripts/bindings-gate.sh"
# The front-end's tests (Vitest): the page roots, the built folder with its check, the stylesheet; a failure fails
# this script.
(cd "$root/ui" && npm test)
# The browser tests: the built pages under their policy in Debian's Chromium, against nuvek-devhost; the
# runner's own summary is the last output.
cd "$root/ui"
NUVEK_BUILD_DIR="$build" node --test tests/browser/*.test.mjs
