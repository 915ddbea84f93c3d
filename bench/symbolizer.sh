#!/usr/bin/env bash
# The symbolizer's figures (bench/RESULTS.md): each line is one fresh process.
#   bench/symbolizer.sh [build dir]      (default build/bench; preset `bench` built first)
# addr2line resolves the same frames (object and offset from `pcs`), one
# process per object as a user would run it, timed with its peak memory.
set -euo pipefail
dir=${1:-build/bench}/bench
for exe in keel-bench-symbolizer keel-bench-symbolizer-large; do
  echo "== $exe ($(du -h "$dir/$exe" | cut -f1))"
  for run in 1 2 3 4 5; do "$dir/$exe" repeat | tail -3 | sed "s/^/run $run /"; done
  "$dir/$exe" pcs > "$dir/$exe.pcs"
  for run in 1 2 3 4 5; do
    start=$(date +%s%N)
    peak=0
    for object in $(cut -d' ' -f1 "$dir/$exe.pcs" | sort -u); do
      kb=$( { /usr/bin/time -f '%M' addr2line -i -f -e "$object" \
                $(awk -v o="$object" '$1 == o { print $2 }' "$dir/$exe.pcs") >/dev/null; } 2>&1 | tail -1)
      [ "$kb" -gt "$peak" ] && peak=$kb
    done
    echo "run $run addr2line: $(( ($(date +%s%N) - start) / 1000000 )) ms, peak resident $(( peak / 1024 )) MB"
  done
done
echo "== threads"
for run in 1 2 3 4 5; do
  "$dir/keel-bench-symbolizer" threads 1 | sed "s/^/run $run /"
  "$dir/keel-bench-symbolizer" threads 8 | sed "s/^/run $run /"
done
echo "== load/unload rounds"
for run in 1 2 3; do
  "$dir/keel-bench-symbolizer" rounds 20 "$PWD/$dir/libkeel-bench-probe.so" | sed "s/^/run $run /"
done
