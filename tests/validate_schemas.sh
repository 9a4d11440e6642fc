#!/usr/bin/env bash
# Validates what the library and bdl2 write against the JSON Schemas of
# schemas/, with Ajv (validate_json.js): the example bindle's scripts index and topics
# files, indexes of awkward records saved through the library, and the
# `bdl2 --json` output of every command on the example bindle and on
# temporary ones. Every schema must be met by at least one document, every
# command's output must have a schema, and documents that break one rule
# each, or that only readers tolerate, must fail theirs.
#
# Usage: validate_schemas.sh SOURCE-DIR BDL2 SAVEHELPER
# Exits 77, CTest's skip, where Node.js or Ajv is missing; scripts/setup.sh
# installs ajv-cli, which brings Ajv. BDL2_NODE_MODULES names another
# node_modules folder that holds it.
set -euo pipefail

src=$1
bdl2=$2
savehelper=$3
schemas=$src/schemas
modules=${BDL2_NODE_MODULES:-${XDG_CACHE_HOME:-${HOME:-}/.cache}/bdl2commoncore/node/node_modules}
validator=$(dirname "$0")/validate_json.js

if ! command -v node >/dev/null 2>&1 || ! [ -f "$modules/ajv/dist/2020.js" ]; then
    echo "SKIP: Ajv is not installed (looked in $modules); scripts/setup.sh installs it"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/bdl2-schemas.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Keeps standard input as a document that must meet schema $1 ($2 = valid)
# or must not ($2 = invalid).
keep() {
    local dir=$work/$2/$1
    mkdir -p "$dir"
    cat >"$(mktemp "$dir/XXXXXXXX.json")"
}
good() { printf '%s' "$2" | keep "$1" valid; }
bad() { printf '%s' "$2" | keep "$1" invalid; }

# The JSON of a JS document $2, as a reader takes it: from the first $3 to
# the last $4; it must meet schema $1, or with $5 = invalid, must not.
keep_js() {
    node -e 'const [file, opener, closer] = process.argv.slice(1);
const text = require("fs").readFileSync(file, "utf8");
process.stdout.write(text.slice(text.indexOf(opener), text.lastIndexOf(closer) + 1));' "$2" "$3" "$4" \
        | keep "$1" "${5:-valid}"
}
keep_index() { keep_js scripts-index "$1/scripts/scripts.js" '{' '}'; }

# `bdl2 --json` output of the command $2... at root $1; check may exit 1. A
# command without a schema may print nothing.
keep_bdl2() {
    local root=$1 command=$2 status=0 out
    shift
    out=$("$bdl2" --root "$root" --json "$@") || status=$?
    if [ "$status" -ne 0 ] && ! { [ "$command" = check ] && [ "$status" -eq 1 ]; }; then
        fail "bdl2 --root $root --json $* exited $status"
        return
    fi
    if [ -n "$out" ] || [ -f "$schemas/bdl2-$command.schema.json" ]; then
        printf '%s' "$out" | keep "bdl2-$command" valid
    fi
}

# Every command on the bindle at $1; the topics of the scripts listed after it.
keep_commands() {
    local root=$1 id
    shift
    keep_bdl2 "$root" list
    keep_bdl2 "$root" paths
    keep_bdl2 "$root" check
    while IFS= read -r id; do
        keep_bdl2 "$root" show "$id"
        keep_bdl2 "$root" paths "$id"
        keep_bdl2 "$root" paths "$id" topic.html
    done < <("$bdl2" --root "$root" list --ids)
    for id in "$@"; do
        keep_bdl2 "$root" topics "$id"
    done
}

# The example bindle.
example=$src/examples/bindle
keep_index "$example"
example_ids=()
for topics_js in "$example"/scripts/*/topics/topics.js; do
    keep_js topics "$topics_js" '[' ']'
    example_ids+=("$(basename "$(dirname "$(dirname "$topics_js")")")")
done
keep_commands "$example" "${example_ids[@]}"

# A temporary bindle of awkward records: the largest ids, names and custom
# names with quotes, backslashes, control characters and characters beyond
# the Basic Multilingual Plane, times at the ends of the years 1 to 9999 and
# outside them, where "iso" is empty.
bindle=$work/bindle
keep_bdl2 "$bindle" init
add() { keep_bdl2 "$bindle" add "$@"; }
add --exercise-id 2147483647 --exercise-name $'Gr\u00f6\u00dfe "q" \\ x' --script-id 2147483647 \
    --script-name $'tab\there' --custom-name $'\u00fcn\u00ef "c" \\ \t\U0001F600' --created-at 0001-01-01T00:00:00Z
add --exercise-id 3 --exercise-name E --script-id 1 --script-name S --created-at 9999-12-31T23:59:59+14:00
add --exercise-id 3 --exercise-name E --script-id 2 --script-name S --custom-name $'line\nbreak' \
    --created-at 1969-12-31T23:59:59Z
add --exercise-id 3 --exercise-name E --script-id 1 --script-name Replaced --replace
cat >"$work/import.json" <<'EOF'
[
    {"createdAt": {"secsSinceEpoch": 253402300800},
     "exerciseId": 5, "exerciseName": "Far", "scriptId": 1, "scriptName": "Future"},
    {"createdAt": {"secsSinceEpoch": -62135596801},
     "exerciseId": 5, "exerciseName": "Far", "scriptId": 2, "scriptName": "Past", "id": "5.2"},
    {"createdAt": {"iso": "1970-01-01T01:16:40+01:00", "secsSinceEpoch": 1e3},
     "exerciseId": 5.0, "exerciseName": "x", "scriptId": 3, "scriptName": "y", "scriptCustomName": "z"}
]
EOF
keep_bdl2 "$bindle" import "$work/import.json"
keep_index "$bindle"

# Topics a reader tolerates (a number with a fraction of zero, both file
# members, an unknown member), a topics file that does not parse, a topic
# file that is missing, and what an interrupted save leaves behind.
tolerated=$bindle/scripts/5.3-z/topics
mkdir -p "$tolerated"
cat >"$tolerated/topics.js" <<'EOF'
globalThis.topicsJs = [
    {"id": 5.0, "channel": -2147483648, "description": "", "type": 2147483647, "start": 0, "duration": 0,
     "filter": -1, "filename": "a.html", "src": "b.html", "note": "ignored"},
    {"id": 6, "channel": 1, "description": "\u00e9\n", "type": 1, "start": 1, "duration": 1,
     "filter": null, "src": "missing.html"}
];
EOF
keep_js topics "$tolerated/topics.js" '[' ']' invalid
: >"$tolerated/a.html"
broken=$bindle/scripts/5.1/topics
mkdir -p "$broken"
printf 'globalThis.topicsJs = [\n    {"id": 1,,}\n];' >"$broken/topics.js"
mkdir "$bindle/scripts/9.9"
: >"$bindle/scripts/.bdl2-temp-Ab12Cd34Ef56"
: >"$bindle/scripts/scripts.js.Ab12Cd"
keep_commands "$bindle" 5.3-z
# Repairs what it can (the leftover save file) and lists the rest, a file of
# QSaveFile's form among it.
keep_bdl2 "$bindle" check --fix

# The writers that change records, files and topics, on the same bindle.
topics_edit() {
    local out
    out=$("$bdl2" --root "$bindle" --json topics "$@") || {
        fail "bdl2 --root $bindle --json topics $* failed"
        return
    }
    printf '%s' "$out" | keep bdl2-topics-edit valid
}
keep_bdl2 "$bindle" edit 3.1 --script-name $'E\u00e9 "q"' --created-at 2000-01-01T00:00:00Z --dry-run
keep_bdl2 "$bindle" edit 3.1 --exercise-name Edited
keep_bdl2 "$bindle" rename 3.1 --custom-name $'r\u00e9 \\ "n"'
keep_bdl2 "$bindle" rename 5.3-z --custom-name moved --move-files
topics_edit 5.3-moved add --id 7 --channel 1 --type 1 --start 0 --duration 5 --description $'new\tone' --filename n.html
topics_edit 5.3-moved set 7 --filter 2 --dry-run
topics_edit 5.3-moved set 7 --filter none --description d
topics_edit 5.3-moved remove 7 6
keep_bdl2 "$bindle" remove 5.3-moved $'3.1-r\u00e9 \\\\ "n"' --with-files --dry-run
keep_bdl2 "$bindle" remove 5.3-moved 3.2-line\\nbreak --with-files
keep_index "$bindle"

# An index that readers take although the library would not write it: a
# member named other than its script id, members the record form does not
# know, a wrong "iso", a script id number of 2.0 and a custom name that is
# no string. What bdl2 prints of it, and the index its next save writes,
# are in the strict form.
tolerant=$work/tolerant
mkdir -p "$tolerant/scripts"
cat >"$tolerant/scripts/scripts.js" <<'EOF'
// Exported by hand.
globalThis.scriptsJs = {
    "old-name": {"createdAt": {"iso": "wrong", "secsSinceEpoch": 1000, "zone": "UTC"}, "exerciseId": 7,
                 "exerciseName": "E", "scriptId": 2.0, "scriptName": "S", "scriptCustomName": 5, "notes": "x"}
};
EOF
keep_js scripts-index "$tolerant/scripts/scripts.js" '{' '}' invalid
keep_commands "$tolerant"
keep_bdl2 "$tolerant" add --exercise-id 7 --exercise-name E --script-id 3 --script-name T --drop-unknown
keep_index "$tolerant"
keep_bdl2 "$tolerant" remove 7.2
keep_index "$tolerant"

# Indexes that the fault tests save.
mkdir -p "$work/sample/scripts" "$work/updated/scripts"
"$savehelper" index "$work/sample" 25 7
keep_index "$work/sample"
"$savehelper" update "$work/updated" 1 3
keep_index "$work/updated"

# One rule broken per document; each beside the sound one it is made from.
created='"createdAt": {"iso": "2026-03-02T09:15:00Z", "secsSinceEpoch": 1772442900}'
record="$created, \"exerciseId\": 1, \"exerciseName\": \"E\", \"scriptId\": 1, \"scriptName\": \"S\""
good scripts-index "{\"1.1\": {$record}, \"1.2-x\": {$record, \"scriptCustomName\": \"x\"}}"
bad scripts-index "{\"1.1\": {$record, \"note\": 1}}"
bad scripts-index "{\"1.1\": {$record, \"scriptCustomName\": \"\"}}"
bad scripts-index "{\"01.1\": {$record}}"
bad scripts-index "{\"1.1\": {\"exerciseId\": 1, \"exerciseName\": \"E\", \"scriptId\": 1, \"scriptName\": \"S\"}}"
bad scripts-index "{\"1.1\": {$created, \"exerciseId\": 0, \"exerciseName\": \"E\", \"scriptId\": 1, \"scriptName\": \"S\"}}"
bad scripts-index "{\"1.1\": {$created, \"exerciseId\": 1, \"exerciseName\": \"\", \"scriptId\": 1, \"scriptName\": \"S\"}}"
bad scripts-index "{\"1.1\": {\"createdAt\": {\"iso\": \"2026-03-02 09:15\", \"secsSinceEpoch\": 1}, \"exerciseId\": 1, \
\"exerciseName\": \"E\", \"scriptId\": 1, \"scriptName\": \"S\"}}"
bad scripts-index "{\"1.1\": {\"createdAt\": {\"iso\": \"\", \"secsSinceEpoch\": 1.5}, \"exerciseId\": 1, \
\"exerciseName\": \"E\", \"scriptId\": 1, \"scriptName\": \"S\"}}"
bad scripts-index "[]"

topic='"id": 1, "channel": 1, "description": "d", "type": 1, "start": 0, "duration": 10'
good topics "[{$topic, \"filter\": null}, {$topic, \"filter\": 4, \"src\": \"a.html\"}]"
bad topics "[{$topic}]"
bad topics "[{$topic, \"filter\": \"4\"}]"
bad topics "[{$topic, \"filter\": null, \"note\": 1}]"
bad topics "[{$topic, \"filter\": null, \"filename\": null}]"
bad topics "[{\"id\": 4.5, \"channel\": 1, \"description\": \"d\", \"type\": 1, \"start\": 0, \"duration\": 10, \"filter\": null}]"
bad topics "[{\"id\": 2147483648, \"channel\": 1, \"description\": \"d\", \"type\": 1, \"start\": 0, \"duration\": 10, \
\"filter\": null}]"
bad topics "[7]"

listed="{$record, \"id\": \"1.1\"}"
good bdl2-list "[$listed]"
bad bdl2-list "[{$record}]"
bad bdl2-list "[{$record, \"id\": \"1.1\", \"note\": 1}]"
good bdl2-add "$listed"
bad bdl2-add "{$record}"
good bdl2-import "[$listed]"
bad bdl2-import "$listed"

location='{"path": "p", "exists": true}'
locations="\"locations\": {\"scriptDirectory\": $location, \"page\": $location, \"archive\": $location, \
\"topicsFile\": $location}"
good bdl2-show "{$record, \"id\": \"1.1\", $locations, \"topics\": 3}"
good bdl2-show "{$record, \"id\": \"1.1\", $locations, \"topics\": null, \"topicsError\": \"e\"}"
bad bdl2-show "{$record, \"id\": \"1.1\", $locations, \"topics\": null}"
bad bdl2-show "{$record, \"id\": \"1.1\", $locations, \"topics\": 3, \"topicsError\": \"e\"}"
bad bdl2-show "{$record, \"id\": \"1.1\", $locations, \"topics\": null, \"topicsError\": \"\"}"
bad bdl2-show "{$record, \"id\": \"1.1\", \"locations\": {\"page\": $location}, \"topics\": 3}"
bad bdl2-show "{$record, \"id\": \"1.1\", $locations, \"topics\": 3, \"note\": 1}"

places='"localBdlDir": "h/BDL2", "serverBdlDir": "h/BDL2-Uploads", "bdlOverview": "o", "root": "r", "scripts": "r/s",
"scriptsJs": "r/s/scripts.js"'
script='"script": "d", "scriptHtml": "d/index.html", "scriptArchive": "d.tar.bz2", "topics": "d/t"'
good bdl2-paths "{$places, $script, \"topicsJs\": \"d/t/topics.js\", \"topic\": \"d/t/a.html\"}"
bad bdl2-paths "{$places, $script}"
bad bdl2-paths "{$places, \"topic\": \"d/t/a.html\"}"
bad bdl2-paths "{$places, \"other\": \"x\"}"
bad bdl2-paths '{"root": "r"}'

good bdl2-init '{"index": "r/scripts/scripts.js"}'
bad bdl2-init '{}'
bad bdl2-init '{"index": ""}'

problem='"kind": "pageMissing", "id": "1.1", "path": "p", "message": "q", "fixed": null, "fixable": false'
good bdl2-check "[{$problem, \"line\": 2, \"column\": 5}, {$problem, \"line\": null, \"column\": null}]"
good bdl2-check '[{"kind": "saveFileLeftBehind", "id": null, "path": "p", "line": null, "column": null, "message": "q", "fixed": "removed", "fixable": true}]'
bad bdl2-check '[{"kind": "saveFileLeftBehind", "id": null, "path": "p", "line": null, "column": null, "message": "q", "fixed": "removed"}]'
bad bdl2-check '[{"path": "p", "problem": "q"}]'
bad bdl2-check "[{$problem, \"line\": null, \"column\": 5}]"
bad bdl2-check "[{$problem, \"line\": 0, \"column\": null}]"
bad bdl2-check '[{"kind": "somethingElse", "id": null, "path": "p", "line": null, "column": null, "message": "q", "fixed": null}]'

good bdl2-edit "$listed"
bad bdl2-edit "[$listed]"
good bdl2-rename "{\"from\": \"1.1\", \"to\": \"1.1-x\", \"record\": $listed, \"moved\": []}"
good bdl2-rename "{\"from\": \"1.1-x\", \"to\": \"1.1\", \"record\": $listed, \"moved\": [{\"from\": \"a\", \"to\": \"b\"}]}"
bad bdl2-rename "{\"from\": \"1.1\", \"to\": \"1.1-x\", \"record\": $listed}"
bad bdl2-rename "{\"from\": \"1.1\", \"to\": \"1.1-x\", \"record\": $listed, \"moved\": [{\"from\": \"a\"}]}"
good bdl2-remove "{\"removed\": [$listed], \"deletedFiles\": [\"r/scripts/1.1\"]}"
bad bdl2-remove "{\"removed\": [], \"deletedFiles\": []}"
bad bdl2-remove "{\"removed\": [$listed]}"

listed_topic='"id": 1, "channel": 1, "type": 1, "start": 0, "duration": 10, "filter": null, "description": "d"'
good bdl2-topics "[{$listed_topic, \"filename\": \"\"}]"
bad bdl2-topics "[{$listed_topic}]"
bad bdl2-topics "[{$listed_topic, \"filename\": \"a.html\", \"src\": \"a.html\"}]"
good bdl2-topics-edit "{\"scriptId\": \"1.1\", \"path\": \"t.js\", \"added\": [{$listed_topic, \"filename\": \"\"}]}"
bad bdl2-topics-edit "{\"scriptId\": \"1.1\", \"path\": \"t.js\"}"
bad bdl2-topics-edit "{\"scriptId\": \"1.1\", \"path\": \"t.js\", \"added\": [{$listed_topic, \"filename\": \"\"}], \
\"removed\": [{$listed_topic, \"filename\": \"\"}]}"
bad bdl2-topics-edit "{\"scriptId\": \"1.1\", \"path\": \"t.js\", \"changed\": []}"

# Each schema with all the others for its references: it must compile in
# strict mode (strictRequired too), meet every document kept for it and fail every broken one.
for schema_file in "$schemas"/*.schema.json; do
    name=$(basename "$schema_file" .schema.json)
    if ! [ -d "$work/valid/$name" ]; then
        fail "no document was checked against $name"
        continue
    fi
    echo "== $name: $(find "$work/valid/$name" -name '*.json' | wc -l) documents"
    node "$validator" "$modules" valid "$schema_file" "$work/valid/$name"/*.json >"$work/$name.log" 2>&1 || {
        cat "$work/$name.log"
        sed -n 's/ invalid$//p' "$work/$name.log" | while IFS= read -r document; do
            echo "-- $document:"
            cat "$document"
            echo
        done
        fail "documents do not meet $name"
    }
    if [ -d "$work/invalid/$name" ]; then
        node "$validator" "$modules" invalid "$schema_file" "$work/invalid/$name"/*.json \
            >"$work/$name.invalid.log" 2>&1 || {
            cat "$work/$name.invalid.log"
            fail "broken documents meet $name"
        }
    fi
done

for kept in "$work"/valid/*; do
    [ -f "$schemas/$(basename "$kept").schema.json" ] || fail "no schema describes $(basename "$kept")"
done

echo "$(find "$work/valid" "$work/invalid" -name '*.json' | wc -l) documents, $failures failures"
[ "$failures" -eq 0 ]
