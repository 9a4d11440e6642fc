#!/usr/bin/env bash
# Installs what building and testing needs, from Debian's packages, where it
# is missing. As root it installs; otherwise it prints the command to run.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config   # build
    qt6-base-dev                        # Qt 6 Core and QtTest
    libacl1-dev                         # a replaced file keeps its ACL
    libsimdjson-dev                     # records of an index read without Qt's object
    acl                                 # the sharing tests set ACLs
    libbenchmark-dev                    # benchmarks
    jq                                  # benchmarks: bdl2 list against jq
    time                                # benchmarks: peak memory (GNU time)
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
# npm installs ajv-cli, the JSON Schema validator of the schema test.
command -v npm >/dev/null 2>&1 || packages+=(npm)

# ajv-cli where tests/validate_schemas.sh looks for it: a folder of the
# user's own, so that no root is needed and every build tree finds it.
install_schema_validator() {
    local dir=${XDG_CACHE_HOME:-${HOME:-}/.cache}/bdl2commoncore/node
    [ -x "$dir/node_modules/.bin/ajv" ] && return 0
    echo "Installing ajv-cli into $dir"
    mkdir -p "$dir"
    npm install --prefix "$dir" --no-audit --no-fund --loglevel=error ajv-cli@5.0.0
}

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    install_schema_validator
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
install_schema_validator
