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
# The optimised program through the whole desktop test, on a microphone that delivers samples as a
# sound card does (the ASan run's virtual chain delivers none until something plays into it).
step "release: desktop test" env DICTOVA_E2E_MIC=pipe tests/env/with-pulse.sh tests/env/with-x11-session.sh \
  tests/e2e/dictation_e2e.sh build/release/app/dictova build/release/app/dictova-cli \
  build/asan/tools/peer/dictova-peer build/asan/app/tests/inject/dictova_paste_target
step "asan tests" ctest --preset asan -j"$jobs"
