#!/usr/bin/env bash
# Runs a command with private HOME/XDG folders and a session bus address that leads nowhere, so
# that no Secret Service (nor any other session service) can be reached.
set -euo pipefail
(($#)) || { echo "usage: without-secret-service.sh COMMAND [ARG...]" >&2; exit 2; }
root=$(mktemp -d "${TMPDIR:-/tmp}/dictova-nobus.XXXXXX")
trap 'rm -rf "$root"' EXIT
export HOME=$root/home XDG_RUNTIME_DIR=$root/run XDG_CONFIG_HOME=$root/home/.config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$root/no-bus
unset DISPLAY WAYLAND_DISPLAY
"$@"
