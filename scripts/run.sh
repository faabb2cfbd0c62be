#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds Dictova and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z ${DISPLAY:-} ]]; then
  echo "Dictova 需要图形会话(X11):DISPLAY 未设置。请在桌面会话的终端里运行。" >&2
  echo "Dictova needs a graphical session (X11): DISPLAY is not set." >&2
  exit 1
fi

bash scripts/setup.sh
# Compiler cache keyed on paths relative to the checkout, so every clone shares it.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"

exec build/release/app/dictova "$@"
