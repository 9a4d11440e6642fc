#!/usr/bin/env bash
# Runs the benchmarks of a build folder: the table and its JSON report, Node's
# time and bdl2 list's for the same index, and the peak memory of loading the
# largest index, each in a process of its own.
# Usage: benchmarks/run.sh [build folder] [extra benchmark options...]
set -euo pipefail

build=${1:-build}
shift || true
bench="$build/benchmarks/bdl2_bench"
out="$build/benchmarks"
index="$out/index-100000"
here=$(dirname "$0")

rm -rf "$index"
"$bench" --write-index="$index" --records=100000 >/dev/null
scripts_js="$index/scripts/scripts.js"

node_ms=
if command -v node >/dev/null 2>&1; then
    node_ms=$(node "$here/node_load.js" "$scripts_js")
else
    echo "node not found: no Node.js comparison" >&2
fi

# bdl2 list over the same index, start-up included, median of five runs;
# Node's time above excludes its start-up.
list_ms=
bdl2="$build/cli/bdl2"
if [ -x "$bdl2" ]; then
    runs=()
    for _ in 1 2 3 4 5; do
        start=$(date +%s%N)
        "$bdl2" --root "$index" list >/dev/null
        runs+=($((($(date +%s%N) - start) / 1000)))
    done
    median_us=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 3p)
    list_ms=$(printf '%d.%03d' $((median_us / 1000)) $((median_us % 1000)))
else
    echo "bdl2 not built: no bdl2 list comparison" >&2
fi

"$bench" --benchmark_out="$out/report.json" --benchmark_out_format=json \
    --summary-out="$out/summary.json" --node-ms="$node_ms" "$@"

echo
echo "bdl2 list of the same index: ${list_ms:--} ms; Node.js: ${node_ms:--} ms"
echo
echo "Peak memory loading $scripts_js ($(stat -c %s "$scripts_js") bytes):"
QT_LOGGING_RULES="default.warning=false" "$bench" --memory="$index"
"$bench" --memory="$index" 2>/dev/null
echo
echo "Report: $out/report.json, summary: $out/summary.json"
