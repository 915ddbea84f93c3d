#!/usr/bin/env bash
# The queue's throughput curve: builds the bench preset, runs BM_Curve (every
# queue at 1+1 to 8+8 in interleaved rounds, with keel's A/A copy) and the
# one-thread pair BM_PushThenTake, writes the JSON and its plot, and prints
# the Markdown tables that bench/RESULTS.md's curve section is pasted from.
#
#   bench/curve.sh                          15 rounds, every CPU the shell may use
#   KEEL_BENCH_ROUNDS=3 bench/curve.sh      a quick trial of the harness
#   KEEL_CURVE_CPUS=0-7 bench/curve.sh      only these CPUs (a taskset list);
#                                           BM_Curve pins its threads to them
#                                           in order, wrapping past the last
#   KEEL_CURVE_OUT=DIR bench/curve.sh       queue-curve.json and .png in DIR
#                                           (default bench/)
#
# Needs python3-matplotlib for the plot (tools/dev.sh setup's plot packages).
set -euo pipefail
cd "$(dirname "$0")/.."

out=${KEEL_CURVE_OUT:-bench}
mkdir -p "$out"
cmake --preset bench >/dev/null
nice cmake --build --preset bench --target keel-bench-queue >&2  # stdout: the tables only

run=(build/bench/bench/keel-bench-queue --benchmark_filter='^BM_(Curve|PushThenTake)/'
  --benchmark_out="$out/queue-curve.json" --benchmark_out_format=json)
if [ -n "${KEEL_CURVE_CPUS:-}" ]; then
  run=(taskset -c "$KEEL_CURVE_CPUS" "${run[@]}")
fi
start=$(date +%s)
"${run[@]}" >&2
echo "curve: $(($(date +%s) - start)) s" >&2

# A point whose delivery check failed has no figures: both still show the
# rest, and the script then fails.
status=0
bench/curve-table "$out/queue-curve.json" || status=$?
tools/plot-queue-curve "$out/queue-curve.json" "$out/queue-curve.png" || status=$?
exit "$status"
