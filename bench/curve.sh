#!/usr/bin/env bash
# The queue's throughput curve: builds the bench preset, runs BM_Curve (every
# queue at 1+1 to 8+8 in interleaved rounds, with keel's A/A copy) and the
# one-thread pair BM_PushThenTake, writes the JSON and its plot, and prints
# the Markdown tables that bench/RESULTS.md's curve section is pasted from.
# The machine's topology (keel-bench-topology: one-way line latency between
# every pair of CPUs, and its clusters) goes into the JSON, probed before and
# after the run (`topology`: `before`, `after`); each point probes it again.
#
#   bench/curve.sh                          15 rounds, every CPU the shell may use
#   KEEL_BENCH_ROUNDS=3 bench/curve.sh      a quick trial of the harness
#   KEEL_CURVE_CPUS=0-7 bench/curve.sh      only these CPUs (a taskset list);
#                                           BM_Curve pins its threads to them
#                                           in order, wrapping past the last
#   KEEL_CURVE_POINTS="1 2 4 7" bench/curve.sh   only these points (n+n)
#   KEEL_BENCH_PLACEMENT=packed bench/curve.sh   pins each point's threads by
#                                           the topology probed just before it:
#                                           os (default: in the CPUs' order),
#                                           packed (the fewest clusters that hold
#                                           the threads, the fastest first)
#                                           or spread (one CPU per cluster in turn)
#   KEEL_CURVE_OUT=DIR bench/curve.sh       queue-curve.json and .png in DIR
#                                           (default bench/)
#
# Needs python3-matplotlib for the plot (tools/dev.sh setup's plot packages).
set -euo pipefail
cd "$(dirname "$0")/.."

out=${KEEL_CURVE_OUT:-bench}
mkdir -p "$out"
cmake --preset bench >/dev/null
nice cmake --build --preset bench --target keel-bench-queue keel-bench-topology >&2  # stdout: the tables only

filter='^BM_(Curve|PushThenTake)/'
if [ -n "${KEEL_CURVE_POINTS:-}" ]; then
  filter="^BM_Curve/($(tr -s ' ' '|' <<<"$KEEL_CURVE_POINTS"))/|^BM_PushThenTake/"
fi
prefix=()
if [ -n "${KEEL_CURVE_CPUS:-}" ]; then
  prefix=(taskset -c "$KEEL_CURVE_CPUS")
fi
json=$out/queue-curve.json
before=$("${prefix[@]}" build/bench/bench/keel-bench-topology --json)
start=$(date +%s)
"${prefix[@]}" build/bench/bench/keel-bench-queue --benchmark_filter="$filter" \
  --benchmark_out="$json" --benchmark_out_format=json >&2
echo "curve: $(($(date +%s) - start)) s" >&2
after=$("${prefix[@]}" build/bench/bench/keel-bench-topology --json)
python3 - "$json" "$before" "$after" <<'PY'
import json, sys
path, before, after = sys.argv[1:]
with open(path) as f:
    data = json.load(f)
data["topology"] = {"before": json.loads(before), "after": json.loads(after)}
with open(path, "w") as f:
    json.dump(data, f, indent=2)
    f.write("\n")
PY

# A point whose delivery check failed has no figures: both still show the
# rest, and the script then fails.
status=0
bench/curve-table "$json" || status=$?
tools/plot-queue-curve "$json" "$out/queue-curve.png" || status=$?
exit "$status"
