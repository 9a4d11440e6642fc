#!/usr/bin/env bash
# bdl2 at 100,000 records against jq and against itself, each timed once in
# the same run (start-up included), so that the ratios compare like with
# like on a machine however loaded:
#   list  <= 0.7 x jq printing the same fields from the same JSON
#   show  <= 0.5 x list (one record)
#   check <= 1.5 x list
# Usage: benchmarks/cli.sh [build folder]
set -euo pipefail

build=${1:-build}
bench="$build/benchmarks/bdl2_bench"
bdl2="$build/cli/bdl2"
command -v jq >/dev/null || {
    echo "jq not found (scripts/setup.sh installs it)" >&2
    exit 1
}
# On the disk the build lives on, as the other benchmarks' fixtures.
work=$(mktemp -d "$build/benchmarks/cli.XXXXXX")
trap 'rm -rf "$work"' EXIT

index="$work/index"
"$bench" --write-index="$index" --records=100000 >/dev/null
# The JSON that the index holds, its assignment taken off, for jq.
json="$work/index.json"
sed '1s/^globalThis\.scriptsJs = //; $s/;$//' "$index/scripts/scripts.js" >"$json"
id=$("$bdl2" --root "$index" list --ids | sed -n 50000p)

# Milliseconds that a command takes, its output thrown away; the command
# must exit with the status given first.
took() {
    local expected=$1 start status=0
    shift
    start=$(date +%s%N)
    "$@" >/dev/null || status=$?
    [ "$status" -eq "$expected" ] || {
        echo "$* exited with $status" >&2
        exit 1
    }
    echo $((($(date +%s%N) - start) / 1000000))
}

jq_ms=$(took 0 jq -r '.[] | [.exerciseId, .exerciseName, .scriptId, .scriptName, .createdAt.iso] | @tsv' "$json")
list_ms=$(took 0 "$bdl2" --root "$index" list)
show_ms=$(took 0 "$bdl2" --root "$index" show "$id")
# The generated index has no script directories: check finds problems.
check_ms=$(took 1 "$bdl2" --root "$index" check)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "100000 records: jq ${jq_ms} ms, bdl2 list ${list_ms} ms, show ${show_ms} ms, check ${check_ms} ms"
echo "list/jq    $(ratio "$list_ms" "$jq_ms") (target <= 0.70)"
echo "show/list  $(ratio "$show_ms" "$list_ms") (target <= 0.50)"
echo "check/list $(ratio "$check_ms" "$list_ms") (target <= 1.50)"
