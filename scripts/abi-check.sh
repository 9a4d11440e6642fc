#!/usr/bin/env bash
# The ABI check of CI, on a configured build folder (default: build):
#   1. the build's library against the checked-in baseline
#      (cmake/abi/libBdl2CommonCore.abi): any change but an addition fails;
#   2. the layout of every type the README promises to keep, the inline ones
#      too, against cmake/abi/public-types.abi, through the probe library
#      of cmake/AbiCheck.cmake;
#   3. the check itself: a copy of the library with one member added at the
#      front of Topic must fail the first half, and one with a member added
#      to TarnUtils::JsonObject::Key, which is inline, the second, each with
#      that member named. A check that lost sight of the public types (a
#      header given by a name that matches no declaration) would pass
#      anything.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-6}

fail() { echo "abi-check: $*" >&2; exit 1; }

if ! command -v abidw >/dev/null || ! command -v abidiff >/dev/null; then
    fail "abidw and abidiff are missing (Debian: abigail-tools; scripts/setup.sh installs it)"
fi

echo "== the library's ABI against the baseline"
cmake --build "$build" --target abi-check

work=$(mktemp -d "${TMPDIR:-/tmp}/bdl2-abi.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
# What configuring and building the library alone reads.
(cd "$src" && cp -a CMakeLists.txt LICENSE cmake Common Plugins "$work/src/")
library_dir=Plugins/BindleManager/BDL2/Common2Core
pristine=$work/pristine
mkdir "$pristine"

# Adds "int abiProbe = 0;" as the first member of the class that the line
# $2 opens in the header of the copy that matches it (in folder $1).
add_member() {
    local header
    header=$(grep -lx -- "$2" "$work/src/$1"/*.h) || fail "no header of $1 has the line '$2'"
    cp "$header" "$pristine/$(basename "$header")"
    awk -v opener="$2" '{ print } $0 == opener { found = 1; next }
        found && /^ *\{$/ { sub(/\{$/, ""); print $0 "    int abiProbe = 0;"; found = 0 }' \
        "$header" >"$work/header" && mv "$work/header" "$header"
    grep -q 'int abiProbe' "$header" || fail "could not add a member to '$2' in $header"
    echo "$header"
}

# Builds the altered copy and runs one half of the check ($1: library or
# probe), which must fail and name the member.
must_fail() {
    local what=$1 binary baseline status=0
    cmake --build "$work/build" --target Bdl2CommonCore bdl2_abi_probe >"$work/build.log" 2>&1 \
        || { cat "$work/build.log"; fail "building the altered copy failed"; }
    if [ "$what" = library ]; then
        binary=$work/build/$library_dir/libBdl2CommonCore.so baseline=$src/cmake/abi/libBdl2CommonCore.abi
    else
        binary=$work/build/abi/libBdl2AbiProbe.so baseline=$src/cmake/abi/public-types.abi
    fi
    "$src/cmake/abi-check.sh" check "$binary" "$work/build/abi/public-headers.txt" "$baseline" \
        "$work/altered.abi" "(none)" >"$work/check.log" 2>&1 || status=$?
    if [ "$status" -ne 1 ] || ! grep -q "'int abiProbe'" "$work/check.log"; then
        cat "$work/check.log"
        fail "the check of the $what did not report the member added (status $status)"
    fi
    grep -E "type size changed|'int abiProbe'" "$work/check.log" | head -4
}

cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DBDL2_BUILD_CLI=OFF >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configuring the altered copy failed"; }

echo "== a member added to a public struct fails the check"
topic_header=$(add_member "$library_dir" 'struct BDL2COMMONCORE_EXPORT Topic')
must_fail library
cp "$pristine/$(basename "$topic_header")" "$topic_header"

# An inline type, which no symbol of the library reaches: the probe's half.
echo "== a member added to an inline type (TarnUtils::JsonObject::Key) fails the check"
add_member Common/TarnUtils/TarnUtilsCore '    class Key' >/dev/null
must_fail probe
echo "abi-check: the baselines hold, and a changed layout fails the check"
