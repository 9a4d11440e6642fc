#!/bin/sh
# The dynamic symbols a library exports, demangled and sorted, one per line as
# "<nm type letter> <name>" (addresses vary between builds, the rest must not).
#
#   exported-symbols.sh check  <library> <list> <refresh command...>
#   exported-symbols.sh update <library> <list>
#
# check fails with a unified diff (list -> library) when they differ.
set -eu

mode=$1
library=$2
list=$3
shift 3

actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
nm -D --defined-only -C "$library" | sed 's/^[0-9a-f]* //' | LC_ALL=C sort >"$actual"

case $mode in
update)
    cp "$actual" "$list"
    echo "Wrote $(wc -l <"$list") exported symbols to $list"
    ;;
check)
    if diff -u --label "$list (checked in)" --label "$library (built)" "$list" "$actual"; then
        echo "$library exports exactly the $(wc -l <"$list") symbols of $list"
        exit 0
    fi
    echo >&2
    echo "The exported interface of $library changed (- lost, + new)." >&2
    echo "If the change is intended, refresh the list and commit it with the change:" >&2
    echo "    $*" >&2
    exit 1
    ;;
*)
    echo "usage: $0 check|update <library> <list> [refresh command]" >&2
    exit 2
    ;;
esac
