#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds everything under ASan + UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Compiler cache keyed on paths relative to the checkout, so every clone shares it.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
for d in $(git ls-files '*package-lock.json' | xargs -rn1 dirname); do
  (cd "$d" && npm ci --no-audit --no-fund --loglevel=error)
done

jobs=$(nproc)
# The libFuzzer targets need clang; the tests run them for a bounded number of iterations.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
cd build/asan
ctest --output-on-failure -j"$jobs"
