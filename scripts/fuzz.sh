#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build/fuzz) and runs each for SECONDS_PER_TARGET seconds
# (default 600), one after the other, starting from its committed corpus (fuzz/corpus/<target>/). New inputs go
# to build/fuzz/work/<target>/, crash inputs to build/fuzz/artifacts/<target>/. Prints per target the executions,
# the executions per second, the coverage (features) and the crash inputs; the last line is "N passed, M failed".
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
#   FUZZ_TARGETS="vocab rfc3339" scripts/fuzz.sh 60     # only these targets, in this order
#   FUZZ_RUNS=10000000 scripts/fuzz.sh 1800             # stop a target after this many executions too
#   FUZZ_PARALLEL=2 scripts/fuzz.sh 60                  # two targets at a time
#   FUZZ_JOBS=2                                         # build jobs (default: every core)
#   FUZZ_TIMEOUT_SCALE=5 scripts/fuzz.sh 1800            # a loaded machine: each target's time limit per input x5
#   FUZZ_UNTIL="01:15 UTC" scripts/fuzz.sh 1800           # every run ends by then; a target not started is "not run"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-600}
build="$root/build/fuzz"
until_epoch=""
if [ -n "${FUZZ_UNTIL:-}" ]; then until_epoch=$(date -d "$FUZZ_UNTIL" +%s); fi

"$root/scripts/setup.sh" --fuzz
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVEK_FUZZ=ON >/dev/null
manifest="$build/fuzz/targets.txt"
declare -A listed
names=()
while read -r name max_len timeout program; do
  [ -n "$name" ] || continue
  listed[$name]="$name $max_len $timeout $program"
  names+=("$name")
done <"$manifest"
# FUZZ_TARGETS runs in the order it names the targets, so that a short budget goes to the first ones.
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a names <<<"$FUZZ_TARGETS"
fi
selected=()
for name in "${names[@]}"; do
  if [ -z "${listed[$name]:-}" ]; then
    echo "fuzz.sh: no target $name (the targets: $(cut -d' ' -f1 "$manifest" | tr '\n' ' '))" >&2
    exit 2
  fi
  selected+=("${listed[$name]}")
done
targets=()
for line in "${selected[@]}"; do targets+=("fuzz_${line%% *}"); done
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}

# One target's run; its line of the table goes to results/<target>, its exit status to results/<target>.status.
run_target() {
  local name=$1 max_len=$2 timeout=$3 program=$4
  local work="$build/work/$name" artifacts="$build/artifacts/$name" log="$build/logs/$name.log"
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")" "$build/results"
  local runs=()
  [ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$FUZZ_RUNS")
  # A starved process can take seconds for an input that needs milliseconds; a scaled limit keeps such a
  # machine from reporting slowness that is not the reader's.
  timeout=$((timeout * ${FUZZ_TIMEOUT_SCALE:-1}))
  local status=0 limit=$seconds
  if [ -n "$until_epoch" ] && [ $((until_epoch - $(date +%s))) -lt "$limit" ]; then limit=$((until_epoch - $(date +%s))); fi
  [ "$limit" -ge 1 ] || limit=1  # 0 would be no limit at all
  "$program" "$work" "$root/fuzz/corpus/$name" -max_total_time="$limit" "${runs[@]}" -max_len="$max_len" \
    -rss_limit_mb=2048 -timeout="$timeout" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    >"$log" 2>&1 || status=$?
  local execs speed features crashes
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  features=$(grep -o ' ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  crashes=$(find "$artifacts" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
  printf '%-22s %12s %10s %10s %8s\n' "$name" "${execs:-?}" "${speed:-?}" "${features:-?}" "$crashes" \
    >"$build/results/$name"
  if [ "$crashes" -ne 0 ] && [ "$status" -eq 0 ]; then status=1; fi
  echo "$status" >"$build/results/$name.status"
}

# FUZZ_PARALLEL targets at a time (default 1), each fuzzing on one process.
parallel=${FUZZ_PARALLEL:-1}
for line in "${selected[@]}"; do
  read -r name max_len timeout program <<<"$line"
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  if [ -n "$until_epoch" ] && [ "$(date +%s)" -ge "$until_epoch" ]; then
    mkdir -p "$build/results"
    printf '%-22s %12s %10s %10s %8s\n' "$name" - - - - >"$build/results/$name"
    echo "not run" >"$build/results/$name.status"
    continue
  fi
  run_target "$name" "$max_len" "$timeout" "$program" &
done
wait

passed=0
failed=0
not_run=0
printf '%-22s %12s %10s %10s %8s\n' target executions exec/s features crashes
for line in "${selected[@]}"; do
  read -r name _ <<<"$line"
  cat "$build/results/$name"
  status=$(cat "$build/results/$name.status")
  if [ "$status" = "0" ]; then
    passed=$((passed + 1))
  elif [ "$status" = "not run" ]; then
    not_run=$((not_run + 1))
  else
    failed=$((failed + 1))
    echo "  $name: failed, see $build/logs/$name.log and $build/artifacts/$name/" >&2
  fi
done
if [ "$not_run" -eq 0 ]; then
  echo "$passed passed, $failed failed"
else
  echo "$passed passed, $failed failed, $not_run not run (FUZZ_UNTIL $FUZZ_UNTIL)"
fi
[ "$failed" -eq 0 ]
