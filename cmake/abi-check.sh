#!/bin/sh
# The ABI of a library as libabigail sees it through its public headers:
# exported functions and variables and every type they reach, with sizes,
# member offsets and enumerator values.
#
#   abi-check.sh update <library> <header list> <baseline>
#   abi-check.sh check  <library> <header list> <baseline> <dump> <refresh command...>
#
# The header list names the public headers, one absolute path a line; types
# declared elsewhere count as private. check dumps the library to <dump> and
# compares it with the baseline: additions pass, any other change (a removed
# or changed function, a changed type layout or enumerator) fails.
set -eu

mode=$1
library=$2
header_list=$3
abi=$4
shift 4

dump() {
    out=$1
    # abidw needs DWARF: a library without it shows no types at all.
    if ! readelf --section-headers --wide "$library" | grep -q ' \.debug_info '; then
        echo "$library has no debug information; build it as RelWithDebInfo (the default preset)" >&2
        exit 2
    fi
    set --
    while IFS= read -r header; do
        case $header in
        /*) set -- "$@" --header-file "$header" ;;
        *)
            # A relative name matches no type's declaration, so every public
            # type would count as private and drop out of the comparison.
            echo "$header_list: '$header' is not an absolute path" >&2
            exit 2
            ;;
        esac
    done <"$header_list"
    # No paths of the build machine: the baseline is the same from any checkout.
    abidw "$@" --drop-private-types --drop-undefined-syms --no-corpus-path --no-comp-dir-path --short-locs \
        --type-id-style hash --out-file "$out" "$library"
}

case $mode in
update)
    dump "$abi"
    echo "Wrote the ABI of $library to $abi"
    ;;
check)
    dump_to=$1
    shift
    refresh="$*"
    dump "$dump_to"
    status=0
    report=$(abidiff --no-added-syms "$abi" "$dump_to") || status=$?
    if [ "$status" -eq 0 ]; then
        added=$(abidiff "$abi" "$dump_to") || true
        if [ -n "$added" ]; then
            echo "$added"
            echo "The ABI of $library only grew; $refresh records the additions in $abi."
        else
            echo "$library has the ABI of $abi"
        fi
        exit 0
    fi
    if [ $((status & 3)) -ne 0 ]; then
        echo "abidiff could not compare $abi with $dump_to (status $status)" >&2
        exit 2
    fi
    echo "$report"
    echo >&2
    echo "The ABI of $library changed incompatibly against $abi." >&2
    echo "Hosts built against the baseline break: that takes a new major version. Then refresh the baseline" >&2
    echo "and commit it with the change:" >&2
    echo "    $refresh" >&2
    exit 1
    ;;
*)
    echo "usage: $0 update|check <library> <header list> <abi file> [dump refresh command...]" >&2
    exit 2
    ;;
esac
