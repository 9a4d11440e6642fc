#!/usr/bin/env bash
# Installs what building and testing needs, from Debian's packages, where it
# is missing. As root it installs; otherwise it prints the command to run.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config   # build
    qt6-base-dev                        # Qt 6 Core and QtTest
    libacl1-dev                         # a replaced file keeps its ACL
    acl                                 # the sharing tests set ACLs
    libbenchmark-dev                    # benchmarks
    clang libclang-rt-14-dev            # fuzzers and sanitizers
    doxygen                             # API reference
    qt6-documentation-tools             # API reference: the Qt help file (qhelpgenerator)
    dpkg-dev                            # Debian packages: dpkg-shlibdeps
    lintian                             # Debian packages: policy check
    abigail-tools                       # ABI check against the baseline
    bzip2 tar                           # example bindle archives
    chromium                            # the example pages in a headless browser
    sshfs openssh-server                # a bindle shared through a network mount
    glusterfs-server glusterfs-client   # a bindle shared through a distributed file system
)
# Node.js runs the browser-side checks; any install of it will do.
command -v node >/dev/null 2>&1 || packages+=(nodejs)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
