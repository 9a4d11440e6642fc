#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for a bounded time.
# Fails on the first crash, leak, undefined behaviour or broken invariant;
# the input that caused it is left in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS-PER-TARGET]   (default 15)
set -euo pipefail

seconds=${1:-15}
cd "$(dirname "$0")/.."
build=build-fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${FUZZ_BUILD_JOBS:-6}"
data=$(sed -n 's/^BDL2_TEST_DATA_DIR:PATH=//p' "$build/CMakeCache.txt")/JSONTestSuite/test_parsing

# Seeds: the hand-written ones, the example bindle, and the JSON test suite
# where the build's BDL2_TEST_DATA_DIR holds it.
targets="objectdocument arraydocument scriptsindex topics indexdifferential recordsdifferential"
corpus=$build/corpus
rm -rf "$corpus"
for target in $targets; do
    mkdir -p "$corpus/$target"
    cp fuzz/seeds/$target/* "$corpus/$target/"
done
cp fuzz/seeds/scriptsindex/* "$corpus/indexdifferential/"
cp fuzz/seeds/scriptsindex/* "$corpus/recordsdifferential/"
if [ -d examples/bindle/scripts ]; then
    find examples/bindle/scripts -name scripts.js -exec cp {} "$corpus/scriptsindex/" \;
    n=0
    while IFS= read -r -d '' topics; do
        n=$((n + 1))
        cp "$topics" "$corpus/topics/example-$n.js"
        cp "$topics" "$corpus/arraydocument/example-$n.js"
    done < <(find examples/bindle/scripts -name topics.js -print0)
    find examples/bindle/scripts -name scripts.js -exec cp {} "$corpus/objectdocument/" \;
    find examples/bindle/scripts -name scripts.js -exec cp {} "$corpus/indexdifferential/" \;
    find examples/bindle/scripts -name scripts.js -exec cp {} "$corpus/recordsdifferential/" \;
fi
if [ -d "$data" ]; then
    cp "$data"/*.json "$corpus/objectdocument/"
    cp "$data"/*.json "$corpus/arraydocument/"
    cp "$data"/*.json "$corpus/indexdifferential/"
    cp "$data"/*.json "$corpus/recordsdifferential/"
else
    echo "fuzz: no JSON test suite at $data; seeding without it"
fi

# The scripts index targets save every input; on a tmpfs its syncs cost nothing.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi

artifacts=$build/artifacts
mkdir -p "$artifacts"
summary=()
for target in $targets; do
    log=$build/fuzz_$target.log
    echo "fuzz: $target for ${seconds}s"
    status=0
    "$build/fuzz/fuzz_$target" "$corpus/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target-" >"$log" 2>&1 || status=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    summary+=("$target: ${execs:-?} executions in ${seconds}s")
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$log"
        echo "fuzz: $target failed (exit $status); log in $log, input in $artifacts/" >&2
        exit 1
    fi
done
printf 'fuzz: %s\n' "${summary[@]}"
