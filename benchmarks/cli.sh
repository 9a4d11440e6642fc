#!/usr/bin/env bash
# bdl2 at 100,000 records against jq and against itself, each timed once in
# the same run (start-up included), so that the ratios compare like with
# like on a machine however loaded:
#   list  <= 0.3 x jq printing the same fields from the same JSON
#   show  <= 0.5 x list (one record)
#   check <= 1.5 x list
# and, with every record's files present, check against a shell loop that
# only tests the four places of each record:
#   check <= 0.7 x loop
# with the peak memory of list and of check (GNU time).
# Usage: benchmarks/cli.sh [build folder]
set -euo pipefail

build=${1:-build}
bench="$build/benchmarks/bdl2_bench"
bdl2="$build/cli/bdl2"
for tool in jq /usr/bin/time; do
    command -v "$tool" >/dev/null || {
        echo "$tool not found (scripts/setup.sh installs it)" >&2
        exit 1
    }
done
# On the disk the build lives on, as the other benchmarks' fixtures.
work=$(cd "$(mktemp -d "$build/benchmarks/cli.XXXXXX")" && pwd)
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

# Peak resident memory of a command, in MB.
peak_mb() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'
}
list_mb=$(peak_mb "$bdl2" --root "$index" list)

# Every record's script directory, page, topics file and archive, made in
# bulk (a process per file would take minutes). The ids are the member names
# of the generated index, which are its script ids.
scripts="$index/scripts"
ids="$work/ids"
jq -r 'keys_unsorted[]' "$json" >"$ids"
(
    cd "$scripts"
    sed 's|$|/topics|' "$ids" | xargs -d '\n' mkdir -p
    sed 's|$|/index.html|' "$ids" | xargs -d '\n' touch
    sed 's|$|.tar.bz2|' "$ids" | xargs -d '\n' touch
    sed 's|$|/topics/topics.js|' "$ids" |
        xargs -d '\n' sh -c 'for f; do printf "globalThis.topicsJs = \n[\n]\n;" >"$f"; done' sh
)
loop() {
    cd "$scripts"
    while IFS= read -r id; do
        [ -d "$id" ] && [ -f "$id/index.html" ] && [ -f "$id.tar.bz2" ] && [ -f "$id/topics/topics.js" ] ||
            echo "missing: $id"
    done <"$ids"
}
loop_ms=$(took 0 loop)
full_check_ms=$(took 0 "$bdl2" --root "$index" check)
check_mb=$(peak_mb "$bdl2" --root "$index" check)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "100000 records: jq ${jq_ms} ms, bdl2 list ${list_ms} ms, show ${show_ms} ms, check ${check_ms} ms"
echo "list/jq    $(ratio "$list_ms" "$jq_ms") (target <= 0.30)"
echo "show/list  $(ratio "$show_ms" "$list_ms") (target <= 0.50)"
echo "check/list $(ratio "$check_ms" "$list_ms") (target <= 1.50)"
echo "with every file present: loop ${loop_ms} ms, check ${full_check_ms} ms"
echo "check/loop $(ratio "$full_check_ms" "$loop_ms") (target <= 0.70)"
echo "peak memory: list ${list_mb} MB, check ${check_mb} MB (the index file: $(du -m "$scripts/scripts.js" | cut -f1) MB)"
