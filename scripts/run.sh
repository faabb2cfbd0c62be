#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds Dictova and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Compiler cache keyed on paths relative to the checkout, so every clone shares it.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"

app=build/release/app/dictova
if [[ ! -x $app ]]; then
  echo "The desktop app is not built yet in this version; the libraries and tests are." >&2
  exit 0
fi
if [[ -z ${DISPLAY:-} ]]; then
  echo "Dictova needs a graphical session (X11): DISPLAY is not set." >&2
  exit 1
fi
exec "$app" "$@"
