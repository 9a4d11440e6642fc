#!/usr/bin/env bash
# Configures, builds and runs the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan preset, in build-asan). Any report,
# leaks included, fails the test that triggered it. The package tests are
# not part of it: a host without the sanitizers cannot load the library.
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"

cmake --preset asan
cmake --build --preset asan -j"${ASAN_BUILD_JOBS:-6}"
# shellcheck disable=SC2086 # CTEST_ARGS: separate words on purpose
ctest --preset asan ${CTEST_ARGS:-}
