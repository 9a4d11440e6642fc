#!/usr/bin/env bash
# What a host of the library sees; each step is one CTest test of label
# "package" (cmake/PackageTests.cmake), and a step that needs something this
# machine lacks exits with 77, which CTest reports as skipped.
#
#   package-check.sh install  BUILD PREFIX
#   package-check.sh tool     PREFIX
#   package-check.sh host     HOST_BUILD EXPECTED_CMAKE_DIR
#   package-check.sh pkg-config SOURCE LIBDIR WORK HEADER...
#   package-check.sh debs     BUILD WORK HEADER...
#                             (BDL2_REFERENCE_FILES: the API reference's files
#                             the -dev package holds, colon-separated)
#   package-check.sh lintian  BUILD
#   package-check.sh system   BUILD WORK SOURCE HEADER...
#   package-check.sh docs     BUILD
set -euo pipefail

packages=(libbdl2commoncore libbdl2commoncore-dev bdl2)
skip_code=77
# How many header compiles run side by side.
compile_jobs=4

fail() { echo "package-check: $*" >&2; exit 1; }
skip() { echo "package-check: skipped: $*"; exit "$skip_code"; }

# The Debian packages cpack made in BUILD, one per package.
debs_of() { ls "$1"/packages/*.deb 2>/dev/null; }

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

# Installs BUILD into PREFIX, which is emptied first.
install_into() {
    local build=$1 prefix=$2
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    (cd "$prefix" && find . -type f | sort)
}

# Every command and option that the tool's registry holds (bdl2 --commands,
# bdl2 --options COMMAND) must be in its manual page, which is written by hand.
check_tool() {
    local prefix=$1 page commands command options option
    "$prefix/bin/bdl2" --help >/dev/null || fail "the installed bdl2 does not start"
    [ -f "$prefix/share/man/man1/bdl2.1.gz" ] || fail "no manual page share/man/man1/bdl2.1.gz"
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
}

# Runs the host that `ctest --build-and-test` built in HOST_BUILD, once it
# is known to have found the package in EXPECTED_CMAKE_DIR and nowhere else.
run_host() {
    local dir=$1 expected=$2 found
    found=$(sed -n 's/^Bdl2CommonCore_DIR:PATH=//p' "$dir/CMakeCache.txt")
    [ "$found" -ef "$expected" ] || fail "the host found the package in '$found', not in $expected"
    "$dir/bdl2-host"
}

# Builds examples/host from SOURCE in HOST_BUILD with CMake and runs it;
# further arguments go to its configure step.
host_with_cmake() {
    local source=$1 dir=$2 expected=$3
    shift 3
    rm -rf "$dir"
    ctest --build-and-test "$source/examples/host" "$dir" --build-generator Ninja \
        --build-options -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "$@" --test-command "$0" host "$dir" "$expected"
}

# Builds examples/host's main.cpp with g++ and pkg-config as EXE and runs
# it; every public header compiles by its bare name too. PKG_CONFIG_PATH
# chooses the copy, whose libdir must be EXPECTED_LIBDIR.
host_with_pkg_config() {
    local source=$1 expected_libdir=$2 exe=$3 libdir header
    shift 3
    libdir=$(pkg-config --variable=libdir Bdl2CommonCore)
    [ "$libdir" -ef "$expected_libdir" ] || fail "pkg-config found the library in '$libdir', not in $expected_libdir"
    local flags
    flags=$(pkg-config --cflags --libs Bdl2CommonCore)
    [[ " $flags " != *"/../"* && " $flags " != *"/./"* ]] || fail "pkg-config gives unnormalised paths: $flags"
    # shellcheck disable=SC2046 # pkg-config prints separate words on purpose
    g++ -Wall -Wextra -Wpedantic -Werror "$source/examples/host/main.cpp" -o "$exe" \
        $(pkg-config --cflags --libs Bdl2CommonCore) -Wl,-rpath,"$libdir"
    "$exe"
    # The host includes the headers by the package's folder; the bare names
    # work too, also in a host built without Qt's debug streams. Each header
    # is a compile of its own; a few run side by side.
    local flags_of_host pids=() faults=() next=0 fault=""
    flags_of_host=$(pkg-config --cflags Bdl2CommonCore)
    for header in "$@"; do
        header_compiles "$header" "$flags_of_host" &
        pids+=($!)
        faults+=("<${header}> does not compile by its bare name")
        header_compiles "$header" "$flags_of_host -DQT_NO_DEBUG_STREAM" &
        pids+=($!)
        faults+=("<${header}> does not compile with QT_NO_DEBUG_STREAM")
        while [ $((${#pids[@]} - next)) -ge "$compile_jobs" ]; do
            wait "${pids[next]}" || fault=${fault:-${faults[next]}}
            next=$((next + 1))
        done
    done
    for ((; next < ${#pids[@]}; next++)); do
        wait "${pids[next]}" || fault=${fault:-${faults[next]}}
    done
    [ -z "$fault" ] || fail "$fault"
    echo "pkg-config host and bare header names (with and without QT_NO_DEBUG_STREAM): ok"
}

# Compiles a translation unit that includes HEADER alone, with FLAGS (one
# word list).
header_compiles() {
    local header=$1 flags=$2
    # shellcheck disable=SC2086 # separate words on purpose
    printf '#include <%s>\nint main() {}\n' "$header" | g++ -x c++ -fsyntax-only -Wall -Werror $flags -
}

# What each Debian package holds and declares.
check_debs() {
    local build=$1 work=$2 debs deb header file package tool_files dups recommends
    shift 2
    command -v dpkg-deb >/dev/null || skip "no dpkg-deb here (Debian's dpkg)"
    rm -rf "$build/packages"
    (cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
    mapfile -t debs < <(debs_of "$build")
    [ ${#debs[@]} -eq 3 ] || fail "expected 3 packages, cpack made: ${debs[*]}"
    for deb in "${debs[@]}"; do
        echo "-- $(basename "$deb")"
        dpkg-deb --field "$deb" Package Version Depends
        dpkg-deb --contents "$deb"
    done
    # Copies of the library for several architectures install side by side.
    [ "$(dpkg-deb --field "$build/packages/libbdl2commoncore_"*.deb Multi-Arch)" = same ] \
        || fail "libbdl2commoncore is not Multi-Arch: same"
    local lib='\./usr/lib/([^/]+/)?'
    expect_contents "$build/packages/libbdl2commoncore_"*.deb "${lib}libBdl2CommonCore\.so"
    expect_contents "$build/packages/libbdl2commoncore-dev_"*.deb \
        "${lib}cmake/Bdl2CommonCore/Bdl2CommonCoreConfig\.cmake" \
        "${lib}cmake/Bdl2CommonCore/Bdl2CommonCoreConfigVersion\.cmake" \
        "${lib}cmake/Bdl2CommonCore/Bdl2CommonCoreTargets\.cmake" \
        "${lib}pkgconfig/Bdl2CommonCore\.pc"
    for header in "$@"; do
        expect_contents "$build/packages/libbdl2commoncore-dev_"*.deb "\./usr/include/Bdl2CommonCore/${header//./\\.}"
    done
    local files
    IFS=: read -ra files <<<"${BDL2_REFERENCE_FILES:-}"
    for file in "${files[@]}"; do
        expect_contents "$build/packages/libbdl2commoncore-dev_"*.deb "\./usr/share/doc/libbdl2commoncore-dev/${file//./\\.}"
    done
    expect_contents "$build/packages/bdl2_"*.deb '\./usr/bin/bdl2' '\./usr/share/man/man1/bdl2\.1\.gz'
    for package in "${packages[@]}"; do
        expect_contents "$build/packages/${package}_"*.deb \
            "\./usr/share/doc/${package}/copyright" "\./usr/share/doc/${package}/changelog\.gz"
    done
    # The bdl2 package holds whatever the tool component installs, wherever
    # its install rules put it.
    rm -rf "$work/tool"
    DESTDIR=$work/tool cmake --install "$build" --component tool --prefix /usr >/dev/null
    tool_files=$(cd "$work/tool" && find . -type f -printf '%P\n' | sed 's/[][\\.*^$+?(){}|]/\\&/g; s|^|\\./|')
    local tool_patterns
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
}

# Every tag is shown, the overridden ones with their reasons; an error or a
# warning fails. (lintian's own --fail-on counts overridden tags as well.)
check_lintian() {
    local build=$1 log debs
    command -v lintian >/dev/null || skip "lintian is missing (scripts/setup.sh installs it)"
    mapfile -t debs < <(debs_of "$build")
    log=$(lintian --display-info --show-overrides --fail-on none "${debs[@]}" 2> >(grep -v '^running with root privileges is not recommended!$' >&2)) \
        || { echo "$log"; fail "lintian did not run"; }
    echo "$log"
    if grep -q '^[EW]: ' <<<"$log"; then
        fail "lintian reports errors or warnings"
    fi
    echo "lintian: no errors, no warnings"
}

installed() { dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -q 'install ok installed'; }

purge() { DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "${packages[@]}" >/dev/null; }

# Installs the packages with apt-get, builds and runs examples/host against
# the system copy both ways, and removes the packages again, also when a
# step fails or the test is interrupted.
check_system() {
    local build=$1 work=$2 source=$3 debs system_libdir
    shift 3
    [ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
    mapfile -t debs < <(debs_of "$build")
    # Another run of these checks on this machine installs the same packages.
    exec 9>/run/lock/bdl2-package-check.lock
    flock 9
    installed && skip "a package of this project is already installed on this machine; left alone"
    trap 'purge || true' EXIT
    trap 'exit 130' INT TERM
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 \
        "${debs[@]}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install failed"; }
    dpkg-query -W "${packages[@]}"
    system_libdir=$(dirname "$(dpkg -L libbdl2commoncore | grep '/libBdl2CommonCore\.so$')")
    /usr/bin/bdl2 --help >/dev/null || fail "the installed /usr/bin/bdl2 does not start"
    echo "bdl2 --help: ok"

    echo "-- with CMake"
    host_with_cmake "$source" "$work/host-system-cmake" "$system_libdir/cmake/Bdl2CommonCore"
    echo "-- with g++ and pkg-config"
    PKG_CONFIG_PATH='' host_with_pkg_config "$source" "$system_libdir" "$work/host-system-pkg-config" "$@"

    echo "-- removing the packages"
    purge
    trap - EXIT
    installed && fail "packages still installed after removal"
    [ ! -e /usr/bin/bdl2 ] && [ ! -e "$system_libdir/libBdl2CommonCore.so" ] || fail "files left behind after removal"
    echo "removed"
}

check_docs() {
    local build=$1 log
    log=$(cmake --build "$build" --target docs 2>&1) || { echo "$log"; fail "the API reference has warnings"; }
    [ -f "$build/docs/html/index.html" ] || fail "no docs/html/index.html"
    local qch=$build/docs/Bdl2CommonCore.qch ids
    if [ -f "$qch" ] && command -v sqlite3 >/dev/null; then
        # Qt Creator's F1 asks for the qualified name of a class or member.
        ids=$(sqlite3 "$qch" 'SELECT Identifier FROM IndexTable')
        for id in BindleManager::ScriptsJsParser BindleManager::ScriptsJsParser::save TarnUtils::JsonObject::Key \
            BindleManager::readFile; do
            grep -qxF "$id" <<<"$ids" || fail "the Qt help file has no keyword id $id"
        done
        if grep -E '_(a[0-9a-f]+)?$' <<<"$ids" | head -3 | grep .; then
            fail "keyword ids of the Qt help file carry Doxygen's suffix"
        fi
    fi
    echo "docs: ok ($(find "$build/docs/html" -name '*.html' | wc -l) pages)"
}

step=$1
shift
case $step in
install) install_into "$@" ;;
tool) check_tool "$@" ;;
host) run_host "$@" ;;
pkg-config)
    source=$1 libdir=$2 work=$3
    shift 3
    PKG_CONFIG_PATH=$libdir/pkgconfig host_with_pkg_config "$source" "$libdir" "$work/host-pkg-config" "$@"
    ;;
debs) check_debs "$@" ;;
lintian) check_lintian "$@" ;;
system) check_system "$@" ;;
docs) check_docs "$@" ;;
*) fail "unknown step '$step'" ;;
esac
