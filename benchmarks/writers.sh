#!/usr/bin/env bash
# Writers that share one bindle: WRITERS processes each run ADDS `bdl2 add`
# one after another, all at once, with the default --wait. Prints how many
# adds failed (a lock timeout among them), how many records the index holds,
# and the median and slowest add with their ratio; targets: no failure,
# every record there, slowest <= 4x median (waiters served in order).
# Usage: benchmarks/writers.sh [build folder] [writers] [adds]
set -euo pipefail

build=${1:-build}
writers=${2:-16}
adds=${3:-25}
bdl2="$build/cli/bdl2"
# On the disk the build lives on, where a synced save costs what it costs.
work=$(mktemp -d "$build/benchmarks/writers.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bdl2" --root "$work/bindle" init >/dev/null
began=$(date +%s%N)
for w in $(seq 1 "$writers"); do
    (
        for a in $(seq 1 "$adds"); do
            start=$(date +%s%N)
            status=ok
            "$bdl2" --root "$work/bindle" add --exercise-id "$w" --exercise-name E \
                --script-id "$((w * 1000 + a))" --script-name S >/dev/null 2>>"$work/errors" || status=failed
            echo "$status $((($(date +%s%N) - start) / 1000))"
        done >"$work/times.$w"
    ) &
done
wait
took=$((($(date +%s%N) - began) / 1000000))

records=$("$bdl2" --root "$work/bindle" --json list | grep -o '"scriptId"' | wc -l)
failed=$(cat "$work"/times.* | grep -c '^failed' || true)
timeouts=$(grep -c 'Timed out' "$work/errors" || true)
sort -n -k2 "$work"/times.* | awk -v writers="$writers" -v adds="$adds" -v failed="$failed" \
    -v timeouts="$timeouts" -v records="$records" -v took="$took" '
    { t[NR] = $2 }
    END {
        median = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
        printf "%d writers x %d adds in %.1f s: %d failed (%d lock timeouts), %d of %d records in the index\n",
            writers, adds, took / 1000, failed, timeouts, records, writers * adds
        printf "add: median %.1f ms, 90th percentile %.1f ms, slowest %.1f ms, slowest/median %.2f (target <= 4)\n",
            median / 1000, t[int(NR * 0.9)] / 1000, t[NR] / 1000, t[NR] / median
    }'
