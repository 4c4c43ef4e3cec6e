#!/usr/bin/env bash
# Proves that the test suite holds on a busy machine: runs every test ROUNDS times (default 3) with twice as many
# test jobs as there are cores while a CPU hog keeps every core busy, each test repeated until it fails (at most
# twice). Prints one line per test that failed in any round, then "N passed, M failed" over all rounds.
# Pin it to fewer cores with taskset (taskset -c 0,1 scripts/stress-tests.sh 1): nproc, the jobs and the hog follow.
# Not part of CI; builds the sanitizer configuration first, as scripts/test.sh does, without installing anything.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-3}
case "$rounds" in '' | *[!0-9]* | 0) echo "usage: $0 [ROUNDS]" >&2; exit 2 ;; esac

build="$root/build/sanitize"
cores=$(nproc)
jobs=$((2 * cores))
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVEK_SANITIZE=ON -DNUVEK_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$cores"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/ubsan-webkit.supp}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}

logs=$(mktemp -d "${TMPDIR:-/tmp}/nuvek-stress.XXXXXX")
hogs=()
stop_hogs() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_hogs EXIT INT TERM

# One busy loop per core, at the tests' own priority, so the tests get no more than their share.
for _ in $(seq "$cores"); do
  (while :; do :; done) &
  hogs+=($!)
done

total=$(ctest --test-dir "$build" -N | sed -n 's/^Total Tests: \([0-9]*\)$/\1/p')
passed=0
failed=0
declare -A failures=()
for round in $(seq "$rounds"); do
  echo "round $round of $rounds: $total tests, ctest -j $jobs, $cores cores busy (log: $logs/round-$round.log)"
  start=$(date +%s)
  # ctest leaves the failure list of an earlier run in place when every test passes: never read a stale one.
  list="$build/Testing/Temporary/LastTestsFailed.log"
  rm -f "$list"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 --no-tests=error \
    --repeat until-fail:2 >"$logs/round-$round.log" 2>&1 || true
  n=0
  if grep -q "^100% tests passed" "$logs/round-$round.log"; then
    :
  elif grep -q " tests failed out of " "$logs/round-$round.log" && [ -f "$list" ]; then
    while IFS=: read -r _ name; do
      failures[$name]+=" $round"
      n=$((n + 1))
    done <"$list"
  else
    echo "round $round did not finish; see $logs/round-$round.log" >&2
    n=$total
  fi
  passed=$((passed + total - n))
  failed=$((failed + n))
  echo "round $round: $((total - n)) passed, $n failed in $(($(date +%s) - start)) s"
done

stop_hogs
trap - EXIT INT TERM
for name in "${!failures[@]}"; do
  echo "FAILED $name (round${failures[$name]})"
done | sort
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
