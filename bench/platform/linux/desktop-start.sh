#!/usr/bin/env bash
# The time from the start of `nuvek` to the dashboard's load event ("window main: page loaded" in its log), on a
# private Xvfb and a private session bus, with fresh folders for every run so no run finds another's state.
# Prints one line per run and the median of the runs after the first (the first fills the page cache).
#
#   bench/platform/linux/desktop-start.sh [BUILD_DIR] [RUNS]      # defaults: build/release, 8
#   CORES=0,1 bench/platform/linux/desktop-start.sh               # pinned to two cores (the default)
#
# Build the program first: cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   -DNUVEK_BUILD_TESTS=OFF -DNUVEK_BUILD_BENCH=OFF && cmake --build build/release --target nuvek
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=${1:-$root/build/release}
runs=${2:-8}
cores=${CORES:-0,1}
bin="$build/src/app/nuvek"
[ -x "$bin" ] || { echo "desktop-start: no program at $bin" >&2; exit 2; }

scratch=$(mktemp -d)
# Xvfb writes the display it chose on the descriptor -displayfd names, here its standard output.
Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$scratch"' EXIT
display=""
for _ in $(seq 1 200); do
  display=$(tr -d '[:space:]' <"$scratch/display")
  [ -n "$display" ] && break
  sleep 0.05
done
[ -n "$display" ] || { echo "desktop-start: Xvfb did not start" >&2; exit 1; }

times=()
for i in $(seq 1 "$runs"); do
  run="$scratch/run-$i"
  mkdir -p "$run/config" "$run/data" "$run/runtime"
  chmod 700 "$run/runtime"
  started=$(date +%s%N)
  DISPLAY=":$display" HOME="$run" XDG_CONFIG_HOME="$run/config" XDG_DATA_HOME="$run/data" \
    XDG_RUNTIME_DIR="$run/runtime" NUVEK_LOG=info NO_COLOR=1 \
    taskset -c "$cores" dbus-run-session -- "$bin" >"$run/log" 2>&1 &
  pid=$!
  loaded=""
  for _ in $(seq 1 3000); do
    if grep -q "window main: page loaded" "$run/log"; then loaded=yes; break; fi
    sleep 0.01
  done
  ended=$(date +%s%N)
  kill -TERM $pid 2>/dev/null || true
  pkill -TERM -f "^$bin" 2>/dev/null || true
  # The next run starts only once this one and its web processes are gone.
  for _ in $(seq 1 200); do
    pgrep -f "^$bin|WebKitWebProcess|WebKitNetworkProcess" >/dev/null || break
    sleep 0.05
  done
  if [ -z "$loaded" ]; then
    echo "run $i: the dashboard did not load within 30 s; log:" >&2
    tail -20 "$run/log" >&2
    exit 1
  fi
  ms=$(((ended - started) / 1000000))
  echo "run $i: $ms ms"
  [ "$i" -gt 1 ] && times+=("$ms")
done
if [ ${#times[@]} -gt 0 ]; then
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}')
  echo "desktop start to dashboard loaded, median of runs 2-$runs on cores $cores: $median ms"
fi
