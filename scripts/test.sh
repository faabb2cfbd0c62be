#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds everything under ASan + UBSan and runs every test;
# the threaded tests again under ThreadSanitizer; builds the Debian package and checks it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Compiler cache keyed on paths relative to the checkout, so every clone shares it.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
for d in $(git ls-files '*package-lock.json' | xargs -rn1 dirname); do
  (cd "$d" && npm ci --no-audit --no-fund --loglevel=error)
done

jobs=$(nproc)
step() {
  local name=$1 start=$SECONDS
  shift
  echo "== test.sh: $name"
  "$@"
  echo "== test.sh: $name took $((SECONDS - start)) s"
}
build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j"$jobs"; }
tsan() { build tsan && ctest --preset tsan -j"$jobs"; }

# The libFuzzer targets need clang; the asan tests run them for a bounded number of iterations.
step "fuzz build" build fuzz
step "asan build" build asan
# The Debian package (release build); the asan tests check it (package_deb).
step "package" bash scripts/package.sh
step "clang-tidy" bash scripts/tidy.sh build/asan
step "tsan build and tests" tsan
step "asan tests" ctest --preset asan -j"$jobs"
