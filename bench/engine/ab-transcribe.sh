#!/usr/bin/env bash
# Two builds of sorvel-transcribe timed against each other on the same model and recordings, interleaved so that
# both see the same state of a machine that others use too: each round runs A then B, the next B then A, every
# run a process of its own pinned to two cores (CORES, default 0,1), after the app's load and warm-up.
#
# Usage: bench/engine/ab-transcribe.sh A_TRANSCRIBE B_TRANSCRIBE MODEL_DIR FILE.wav...
#   ROUNDS (default 5) rounds per recording; RUNS (default 2) timed transcriptions per process, after the first.
# Prints per recording the median time of each build and the median of the rounds' B/A ratios, the graph runs of
# one transcription (encoder windows, decoder and joint steps) and whether both decoded the same tokens (the
# tool's token checksum), and the load average before and after. Raw outputs go to $OUT (default a temporary
# folder, printed).
set -euo pipefail

if [ $# -lt 4 ]; then
  echo "usage: $0 A_TRANSCRIBE B_TRANSCRIBE MODEL_DIR FILE.wav..." >&2
  exit 2
fi
a=$1
b=$2
model=$3
shift 3
cores=${CORES:-0,1}
rounds=${ROUNDS:-5}
runs=${RUNS:-2}
out=${OUT:-$(mktemp -d /tmp/ab-transcribe.XXXXXX)}
mkdir -p "$out"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)
for wav in "$@"; do
  name=$(basename "$wav" .wav)
  for ((r = 1; r <= rounds; r++)); do
    order=(a b)
    [ $((r % 2)) -eq 0 ] && order=(b a)
    for which in "${order[@]}"; do
      tool=$a
      [ "$which" = b ] && tool=$b
      taskset -c "$cores" "$tool" "$model" "$wav" --json --warm-up --runs "$runs" >"$out/$name-$which-$r.json"
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$out" "$rounds" "$cores" "$load_before" "$load_after" "$(($(date +%s) - started))" "$@" <<'EOF'
import json, os, statistics, sys
out, rounds, cores, before, after, took = sys.argv[1:7]
wavs = sys.argv[7:]
rounds = int(rounds)
row = lambda *cells: print("| " + " | ".join(str(c) for c in cells) + " |")
print(f"pinned to cores {cores}; {rounds} rounds, A and B alternating; load average before {before}, after {after}; "
      f"{took} s\n")
row("recording", "A ms (median)", "B ms (median)", "B/A (median of rounds)", "B faster by",
    "graph runs A: encoder/decoder/joint", "graph runs B", "same tokens")
row(*["---"] * 8)
for wav in wavs:
    name = os.path.splitext(os.path.basename(wav))[0]
    load = lambda which, r: json.load(open(os.path.join(out, f"{name}-{which}-{r}.json")))
    runs = {w: [load(w, r) for r in range(1, rounds + 1)] for w in ("a", "b")}
    ms = {w: [d["transcribe_ms"] for d in runs[w]] for w in runs}
    ratio = statistics.median(b / a for a, b in zip(ms["a"], ms["b"]))
    graph = lambda d: "/".join(str(d["graph_runs"][g]) for g in ("encoder", "decoder", "joint"))
    sums = {d["token_checksum"] for w in runs for d in runs[w]}
    row(f"{name} ({runs['a'][0]['windows']} planned windows)", round(statistics.median(ms["a"])),
        round(statistics.median(ms["b"])), round(ratio, 3), f"{(1 - ratio) * 100:.1f} %", graph(runs["a"][0]),
        graph(runs["b"][0]), "yes" if len(sums) == 1 else f"NO: {sorted(sums)}")
    print(f"<!-- {name}: A {[round(x) for x in ms['a']]}, B {[round(x) for x in ms['b']]} -->")
print(f"\nraw outputs: {out}")
EOF
