#!/usr/bin/env bash
# What a host of the library sees, checked from the current source tree:
#   1. build and `cmake --install` into a temporary prefix;
#   2. build examples/host against that prefix with CMake and, separately, with
#      g++ and pkg-config, and run both;
#   3. build the Debian packages, check what each one holds and declares, and
#      run lintian on them: any error or warning fails;
#   4. as root: install them with apt-get, build and run examples/host against
#      the system copy both ways, and remove the packages again;
#   5. build the API reference (warnings are errors).
# Everything is built in a temporary folder that is removed at the end.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/bdl2-package.XXXXXX")
prefix=$work/prefix
build=$work/build
packages=(libbdl2commoncore libbdl2commoncore-dev bdl2)
installed_here=0
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-6}

cleanup() {
    if [ "$installed_here" -eq 1 ]; then
        echo "== removing the installed packages"
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# An interrupted run removes the packages too.
trap 'exit 130' INT TERM

step() { echo; echo "== $*"; }
fail() { echo "ci-package: $*" >&2; exit 1; }

# Builds examples/host with CMake in $1; further arguments go to the configure step.
# The package must be found in $expected_cmake_dir and nowhere else.
host_with_cmake() {
    local dir=$1
    shift
    cmake -S "$src/examples/host" -B "$dir" -G Ninja "$@" >"$dir.log" 2>&1 || { cat "$dir.log"; fail "configuring the host failed"; }
    local found
    found=$(sed -n 's/^Bdl2CommonCore_DIR:PATH=//p' "$dir/CMakeCache.txt")
    [ "$found" -ef "$expected_cmake_dir" ] || fail "the host found the package in '$found', not in $expected_cmake_dir"
    cmake --build "$dir" >/dev/null
    "$dir/bdl2-host"
}

# Builds examples/host with g++ and pkg-config as $1; PKG_CONFIG_PATH chooses the copy.
host_with_pkg_config() {
    local exe=$1 libdir
    libdir=$(pkg-config --variable=libdir Bdl2CommonCore)
    [ "$libdir" -ef "$expected_libdir" ] || fail "pkg-config found the library in '$libdir', not in $expected_libdir"
    # shellcheck disable=SC2046 # pkg-config prints separate words on purpose
    g++ -Wall -Wextra -Wpedantic -Werror "$src/examples/host/main.cpp" -o "$exe" \
        $(pkg-config --cflags --libs Bdl2CommonCore) -Wl,-rpath,"$libdir"
    "$exe"
    # The host includes the headers by the package's folder; the bare names work too.
    # shellcheck disable=SC2046
    printf '#include <tools.h>\n#include <js_parser.h>\n#include <scripts_js_lock.h>\nint main() {}\n' \
        | g++ -x c++ -fsyntax-only -Wall -Werror - $(pkg-config --cflags Bdl2CommonCore) \
        || fail "the headers' bare names do not compile"
}

# Fails unless the package file $1 holds every path matching the extended
# regular expressions that follow (paths as dpkg-deb lists them, "./usr/...").
expect_contents() {
    local deb=$1 contents pattern
    shift
    contents=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
    for pattern in "$@"; do
        grep -Eq "^${pattern}\$" <<<"$contents" || fail "$(basename "$deb") lacks ${pattern}"
    done
}

expect_depends() {
    local deb=$1 depends dep
    shift
    depends=$(dpkg-deb --field "$deb" Depends)
    for dep in "$@"; do
        grep -Eq "(^|, )${dep}( |,|\$)" <<<"$depends" || fail "$(basename "$deb") does not depend on ${dep} (Depends: ${depends})"
    done
}

SECONDS=0

step "configure, build, install into a temporary prefix"
# The prefix of the Debian packages, so that GNUInstallDirs chooses Debian's
# multiarch library folder; the install itself goes to the temporary prefix.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF -DBDL2_BUILD_CLI=ON >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure failed"; }
cmake --build "$build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build failed"; }
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir_rel=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
(cd "$prefix" && find . -type f | sort)

step "bdl2 from the temporary prefix"
"$prefix/bin/bdl2" --help >/dev/null || fail "the installed bdl2 does not start"
[ -f "$prefix/share/man/man1/bdl2.1.gz" ] || fail "no manual page share/man/man1/bdl2.1.gz"
# The manual page is written by hand: every command and option that the
# tool's registry holds (bdl2 --commands, bdl2 --options COMMAND) must be in it.
page=$(gzip -dc "$prefix/share/man/man1/bdl2.1.gz")
commands=$("$prefix/bin/bdl2" --commands) || fail "bdl2 --commands fails"
for command in "" $commands; do
    options=$("$prefix/bin/bdl2" --options "$command" | cut -f1) || fail "bdl2 --options '$command' fails"
    for option in $options; do
        grep -qF -- "${option//-/\\-}" <<<"$page" || fail "the manual page lacks the option ${option} (bdl2 --options '$command')"
    done
    [ -z "$command" ] || grep -Eq "^\.BI? ${command}( |\$)" <<<"$page" || fail "the manual page lacks the command ${command}"
done
echo "bdl2 --commands, --options, manual page: ok"

step "examples/host against the temporary prefix, with CMake"
expected_cmake_dir=$prefix/$libdir_rel/cmake/Bdl2CommonCore
expected_libdir=$prefix/$libdir_rel
host_with_cmake "$work/host-cmake" -DCMAKE_PREFIX_PATH="$prefix"

step "examples/host against the temporary prefix, with g++ and pkg-config"
PKG_CONFIG_PATH=$prefix/$libdir_rel/pkgconfig host_with_pkg_config "$work/host-pkg-config"

step "Debian packages"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$build"/packages/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected 3 packages, cpack made: ${debs[*]}"
for deb in "${debs[@]}"; do
    echo "-- $(basename "$deb")"
    dpkg-deb --field "$deb" Package Version Depends
    dpkg-deb --contents "$deb"
done
lib='\./usr/lib/([^/]+/)?'
expect_contents "$build/packages/libbdl2commoncore_"*.deb "${lib}libBdl2CommonCore\.so"
expect_contents "$build/packages/libbdl2commoncore-dev_"*.deb \
    "${lib}cmake/Bdl2CommonCore/Bdl2CommonCoreConfig\.cmake" \
    "${lib}cmake/Bdl2CommonCore/Bdl2CommonCoreConfigVersion\.cmake" \
    "${lib}cmake/Bdl2CommonCore/Bdl2CommonCoreTargets\.cmake" \
    "${lib}pkgconfig/Bdl2CommonCore\.pc"
# The API reference, as HTML and as a Qt help file.
expect_contents "$build/packages/libbdl2commoncore-dev_"*.deb \
    '\./usr/share/doc/libbdl2commoncore-dev/html/index\.html' \
    '\./usr/share/doc/libbdl2commoncore-dev/Bdl2CommonCore\.qch'
for header in json_object tools js_parser js_document exported_script_information scripts_js_parser topic scripts_js_lock scripts_js_update log_filter bdl2commoncore_export bdl2commoncore_version; do
    expect_contents "$build/packages/libbdl2commoncore-dev_"*.deb "\./usr/include/Bdl2CommonCore/${header}\.h"
done
expect_contents "$build/packages/bdl2_"*.deb '\./usr/bin/bdl2' '\./usr/share/man/man1/bdl2\.1\.gz'
for package in "${packages[@]}"; do
    expect_contents "$build/packages/${package}_"*.deb \
        "\./usr/share/doc/${package}/copyright" "\./usr/share/doc/${package}/changelog\.gz"
done
# The bdl2 package holds whatever the tool component installs, wherever
# its install rules put it.
DESTDIR=$work/tool cmake --install "$build" --component tool >/dev/null
tool_files=$(cd "$work/tool" && find . -type f -printf '%P\n' | sed 's/[][\\.*^$+?(){}|]/\\&/g; s|^|\\./|')
mapfile -t tool_patterns <<<"$tool_files"
expect_contents "$build/packages/bdl2_"*.deb "${tool_patterns[@]}"
# Each file in exactly one package.
dups=$(for deb in "${debs[@]}"; do dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }'; done | sort | uniq -d)
[ -z "$dups" ] || fail "files in more than one package: $dups"
expect_depends "$build/packages/libbdl2commoncore_"*.deb libqt6core6
expect_depends "$build/packages/libbdl2commoncore-dev_"*.deb libbdl2commoncore qt6-base-dev
expect_depends "$build/packages/bdl2_"*.deb libbdl2commoncore
recommends=$(dpkg-deb --field "$build/packages/bdl2_"*.deb Recommends)
grep -Eq "(^|, )bash-completion( |,|\$)" <<<"$recommends" || fail "bdl2 does not recommend bash-completion (Recommends: ${recommends})"
echo "contents and dependencies: ok"

step "lintian"
command -v lintian >/dev/null || fail "lintian is missing (scripts/setup.sh installs it)"
# Every tag is shown, the overridden ones with their reasons; an error or a
# warning fails. (lintian's own --fail-on counts overridden tags as well.)
lintian --display-info --show-overrides --fail-on none "${debs[@]}" >"$work/lintian.log" 2>"$work/lintian.err" \
    || { cat "$work/lintian.log" "$work/lintian.err"; fail "lintian did not run"; }
cat "$work/lintian.log"
grep -v '^running with root privileges is not recommended!$' "$work/lintian.err" >&2 || true
if grep -q '^[EW]: ' "$work/lintian.log"; then
    fail "lintian reports errors or warnings"
fi
echo "lintian: no errors, no warnings"

step "install the packages and build against the system copy"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing packages needs root"
elif dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -q 'install ok installed'; then
    echo "skipped: a package of this project is already installed on this machine; left alone"
else
    installed_here=1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1 \
        || { cat "$work/apt.log"; fail "apt-get install failed"; }
    dpkg-query -W "${packages[@]}"
    system_libdir=$(dirname "$(dpkg -L libbdl2commoncore | grep '/libBdl2CommonCore\.so$')")
    /usr/bin/bdl2 --help >/dev/null || fail "the installed /usr/bin/bdl2 does not start"
    echo "bdl2 --help: ok"

    echo "-- with CMake"
    expected_cmake_dir=$system_libdir/cmake/Bdl2CommonCore
    expected_libdir=$system_libdir
    host_with_cmake "$work/host-system-cmake"
    echo "-- with g++ and pkg-config"
    PKG_CONFIG_PATH='' host_with_pkg_config "$work/host-system-pkg-config"

    echo "-- removing the packages"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null
    installed_here=0
    if dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -q 'install ok installed'; then
        fail "packages still installed after removal"
    fi
    [ ! -e /usr/bin/bdl2 ] && [ ! -e "$system_libdir/libBdl2CommonCore.so" ] || fail "files left behind after removal"
    echo "removed"
fi

step "API reference"
cmake --build "$build" --target docs >"$work/docs.log" 2>&1 || { cat "$work/docs.log"; fail "the API reference has warnings"; }
[ -f "$build/docs/html/index.html" ] || fail "no docs/html/index.html"
echo "docs: ok ($(find "$build/docs/html" -name '*.html' | wc -l) pages)"

echo
echo "ci-package: all checks passed in ${SECONDS} s"
