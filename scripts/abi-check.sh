#!/usr/bin/env bash
# The ABI check of CI, on a configured build folder (default: build):
#   1. the build's library against the checked-in baseline
#      (cmake/abi/libBdl2CommonCore.abi): any change but an addition fails;
#   2. the check itself: a copy of the library with one member added at the
#      front of a public struct must fail it, with that member named. A check
#      that lost sight of the public types (a header given by a name that
#      matches no declaration) would pass anything.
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

echo "== a member added to a public struct fails the check"
work=$(mktemp -d "${TMPDIR:-/tmp}/bdl2-abi.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
# What configuring and building the library alone reads.
(cd "$src" && cp -a CMakeLists.txt LICENSE cmake Common Plugins "$work/src/")
library_dir=Plugins/BindleManager/BDL2/Common2Core
header=$(grep -l '^struct BDL2COMMONCORE_EXPORT Topic$' "$work/src/$library_dir"/*.h) \
    || fail "no header of $library_dir declares struct Topic"
awk '{ print } /^struct BDL2COMMONCORE_EXPORT Topic$/ { topic = 1; next } topic && /^\{$/ { print "    int abiProbe = 0;"; topic = 0 }' \
    "$header" >"$work/header" && mv "$work/header" "$header"
grep -q 'int abiProbe' "$header" || fail "could not add a member to Topic in $header"

cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DBDL2_BUILD_CLI=OFF >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configuring the altered copy failed"; }
cmake --build "$work/build" --target Bdl2CommonCore >"$work/build.log" 2>&1 \
    || { cat "$work/build.log"; fail "building the altered copy failed"; }

status=0
"$src/cmake/abi-check.sh" check "$work/build/$library_dir/libBdl2CommonCore.so" "$work/build/abi/public-headers.txt" \
    "$build/abi/libBdl2CommonCore.abi" "$work/altered.abi" "(none)" >"$work/check.log" 2>&1 || status=$?
if [ "$status" -ne 1 ] || ! grep -q "'int abiProbe'" "$work/check.log"; then
    cat "$work/check.log"
    fail "the check did not report the member added to Topic (status $status)"
fi
grep -E "type size changed|'int abiProbe'" "$work/check.log"
echo "abi-check: the baseline holds, and a changed layout fails the check"
