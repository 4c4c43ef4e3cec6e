#!/usr/bin/env bash
# The latency the user feels, as one table from one run on the benchmark model (SORVEL_BENCH_LAYERS=74 with
# stored weights: 2.48 GB of fp32 weights, the real model's size):
#   - the model's load before (encoder.onnx) and after (the prepared encoder), each graph's session, the
#     warm-up the app adds, and the page-cache read of the files each load opens;
#   - the first and the steady transcription of 5 s, 21 s and 60 s after the app's load and warm-up;
#   - stop → paste of a 10 s recording with an instant recogniser, with and without the voice-activity model,
#     at stop and with what the recorder worked out while recording;
#   - the whole local dictation (stop → paste through the local recogniser) against sorvel-transcribe on the
#     same samples.
# Everything timed runs pinned to two cores (CORES, default 0,1). Meant for a quiet machine; unattended.
#
# Usage: bench/engine/latency-table.sh [BUILD_DIR]   (default build/latency; configured and built when needed,
#        with -j 3). Writes the raw outputs to $BUILD_DIR/latency-table/ and prints the table.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build/latency}
cores=${CORES:-0,1}
pin=(taskset -c "$cores")
out=$build/latency-table
started=$(date +%s)

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVEK_BUILD_TESTS=OFF \
    -DSORVEL_BENCH_LAYERS=74 -DSORVEL_BENCH_STORED_WEIGHTS=ON >/dev/null
fi
if ! grep -q '^SORVEL_BENCH_LAYERS:STRING=74$' "$build/CMakeCache.txt" ||
   ! grep -q '^SORVEL_BENCH_STORED_WEIGHTS:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "latency-table: $build is not configured with SORVEL_BENCH_LAYERS=74 and SORVEL_BENCH_STORED_WEIGHTS=ON" >&2
  exit 2
fi
CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} ninja -C "$build" -j 3 sorvel-transcribe scripted-wav \
  engine_bench bench_local_dictation sorvel_bench_models >/dev/null

transcribe=$build/sorvel-core/sorvel-transcribe
model=$build/sorvel-core/bench_models/realistic
rm -rf "$out"
mkdir -p "$out/wav" "$out/plain"
# The folder as it is stored after a download, without the prepared encoder: hard links to the same files.
for f in preprocessor.onnx encoder.onnx encoder.onnx.data decoder.onnx joint_decision.onnx vocab.json; do
  ln "$model/$f" "$out/plain/$f" 2>/dev/null || cp "$model/$f" "$out/plain/$f"
done
for s in 5 10 21 60; do
  "$build/bench/sorvel/scripted-wav" "$s" "$out/wav/scripted-${s}s.wav" >/dev/null
done

# field FILE EXPRESSION: a value out of a JSON file (python's json; EXPRESSION sees the object as d).
field() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }
median() { python3 -c "import sys,statistics; print(statistics.median(float(x) for x in sys.argv[1:]))" "$@"; }
read_ms() {  # the page-cache read of files, after one read that fills the cache
  cat "$@" >/dev/null
  local t0 t1
  t0=$(date +%s%N); cat "$@" >/dev/null; t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}

# --- the load, before and after ------------------------------------------------------------------------------
plain_read=$(read_ms "$out"/plain/*)
loads=()
for i in 1 2 3; do
  # before: encoder.onnx, and the warm-up over a whole planned window that the engine ran until now
  "${pin[@]}" "$transcribe" "$out/plain" "$out/wav/scripted-5s.wav" --json --warm-up-samples 478720 \
    >"$out/load-before-$i.json"
  loads+=("$(field "$out/load-before-$i.json" "d['load_ms']")")
done
before_ms=$(median "${loads[@]}")

prepare_ms="not needed (the folder's prepared encoder was current)"
if ! "$transcribe" "$model" "$out/wav/scripted-5s.wav" --json >"$out/probe.json" ||
   [ "$(field "$out/probe.json" "d['load']['encoder_file']")" != "encoder.prepared.onnx" ]; then
  "${pin[@]}" "$transcribe" "$model" "$out/wav/scripted-5s.wav" --json --prepare >"$out/prepare.json"
  prepare_ms="$(field "$out/prepare.json" "round(d['prepare_ms'])") ms"
fi
prepared_read=$(read_ms "$model"/preprocessor.onnx "$model"/encoder.prepared.onnx "$model"/encoder.prepared.onnx.data \
  "$model"/decoder.onnx "$model"/joint_decision.onnx "$model"/vocab.json)
loads=()
for i in 1 2 3; do
  "${pin[@]}" "$transcribe" "$model" "$out/wav/scripted-5s.wav" --json --warm-up >"$out/load-after-$i.json"
  loads+=("$(field "$out/load-after-$i.json" "d['load_ms']")")
done
after_ms=$(median "${loads[@]}")
if [ "$(field "$out/load-after-1.json" "d['load']['encoder_file']")" != "encoder.prepared.onnx" ]; then
  echo "latency-table: the prepared encoder was not used:" \
    "$(field "$out/load-after-1.json" "d['load'].get('prepared_skipped')")" >&2
  exit 1
fi

# --- first and steady transcription --------------------------------------------------------------------------
for s in 5 21 60; do
  runs=5; [ "$s" = 60 ] && runs=3
  "${pin[@]}" "$transcribe" "$model" "$out/wav/scripted-${s}s.wav" --json --warm-up --runs "$runs" >"$out/transcribe-${s}s.json"
done

# --- stop → paste, instant recogniser ------------------------------------------------------------------------
"${pin[@]}" "$build/bench/engine/engine_bench" --benchmark_filter='BM_StopToPaste' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$out/stop-to-paste.json" 2>"$out/stop-to-paste.log"

# --- the whole local dictation against sorvel-transcribe on the same samples -----------------------------------
NUVEK_DICTATION_WAV_DIR=$out/wav "${pin[@]}" "$build/bench/engine/bench_local_dictation" --benchmark_format=json \
  >"$out/local-dictation.json" 2>"$out/local-dictation.log"
for s in 5 21; do
  "${pin[@]}" "$transcribe" "$model" "$out/wav/dictation-${s}s.wav" --json --warm-up --runs 9 >"$out/dictation-transcribe-${s}s.json"
done

# --- the table -----------------------------------------------------------------------------------------------
python3 - "$out" "$before_ms" "$after_ms" "$plain_read" "$prepared_read" "$prepare_ms" "$cores" <<'EOF'
import json, os, sys
out, before_ms, after_ms, plain_read, prepared_read, prepare_ms, cores = sys.argv[1:]
load = lambda name: json.load(open(os.path.join(out, name)))
def median_run(stage):  # the run whose load is the median of the three, for its breakdown
    runs = sorted((load(f"load-{stage}-{i}.json") for i in (1, 2, 3)), key=lambda d: d["load_ms"])
    return runs[1]
before, after = median_run("before"), median_run("after")
row = lambda *cells: print("| " + " | ".join(str(c) for c in cells) + " |")

print(f"Benchmark model: SORVEL_BENCH_LAYERS=74, stored weights (2.48 GB); pinned to cores {cores}; "
      f"intra-op threads {after['threads']}, window threads {after['window_threads']}.\n")
row("load", "before (encoder.onnx)", "after (prepared encoder)")
row("---", "---", "---")
row("Engine::create, ms (median of 3)", round(float(before_ms)), round(float(after_ms)))
for g in ("preprocessor", "encoder", "decoder", "joint"):
    row(f"  {g} session, ms", round(before["load"][f"{g}_ms"]), round(after["load"][f"{g}_ms"]))
rest = lambda d: d["load_ms"] - sum(d["load"][f"{g}_ms"] for g in ("preprocessor", "encoder", "decoder", "joint"))
row("  vocabulary and the rest, ms", round(rest(before)), round(rest(after)))
row("warm-up after the load (29.9 s before, 0.3 s after), ms", round(before["warm_up_ms"]), round(after["warm_up_ms"]))
row("load + warm-up: what a dictation after an eviction waits for, ms",
    round(float(before_ms) + before["warm_up_ms"]), round(float(after_ms) + after["warm_up_ms"]))
row("page-cache read of the files it opens, ms", plain_read, prepared_read)
row("load / page-cache read", round(float(before_ms) / max(float(plain_read), 1), 1),
    round(float(after_ms) / max(float(prepared_read), 1), 1))
row("peak RSS, MB", round(before["peak_rss_mb"]), round(after["peak_rss_mb"]))
print(f"\nPreparing the encoder (once, after the download): {prepare_ms}\n")

row("transcription", "first, ms", "steady, ms (median)", "first / steady")
row("---", "---", "---", "---")
for s in (5, 21, 60):
    d = load(f"transcribe-{s}s.json")
    row(f"{s} s ({d['windows']} window{'s' if d['windows'] > 1 else ''})", round(d["first_ms"]),
        round(d["transcribe_ms"]), round(d["first_ms"] / d["transcribe_ms"], 3))

print()
bench = {b["name"]: b for b in load("stop-to-paste.json")["benchmarks"] if b.get("aggregate_name") == "median"}
def ms(name):
    for key, b in bench.items():
        if key.startswith(name + "/") or key.startswith(name + "_median"):
            return round(b["real_time"], 2)
    return "?"
row("stop → paste, 10 s recording, instant recogniser", "analysis at stop, ms", "analysis while recording, ms")
row("---", "---", "---")
row("without the voice-activity model (fixed verdict)", ms("BM_StopToPaste/0"), ms("BM_StopToPaste/1"))
row("with the built-in voice-activity model", ms("BM_StopToPasteWithBuiltInDetector/0"),
    ms("BM_StopToPasteWithBuiltInDetector/1"))

print()
row("whole local dictation", "stop → paste, ms (median)", "sorvel-transcribe transcribe_ms", "overhead",
    "engine alone in the same process, ms", "overhead over it")
row("---", "---", "---", "---", "---", "---")
for b in load("local-dictation.json")["benchmarks"]:
    s = b["name"].split("/")[1]
    t = load(f"dictation-transcribe-{s}s.json")
    row(f"{s} s ({t['tokens']} tokens)", round(b["pipeline_ms"]), round(t["transcribe_ms"]),
        round(b["pipeline_ms"] / t["transcribe_ms"], 3), round(b["recogniser_ms"]), round(b["overhead"], 3))
EOF
echo
echo "raw outputs: $out; took $(( $(date +%s) - started )) s"
