#!/usr/bin/env bash
# Runs a command with a private Xvfb, a private Secret Service (D-Bus + GNOME Keyring) and a private
# PulseAudio whose default source is a pipe: the whole desktop a dictation relies on. Each of the
# three fails the run when its daemon cannot start.
set -euo pipefail
(($#)) || { echo "usage: with-desktop-services.sh COMMAND [ARG...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
# The keyring wrapper clears DISPLAY, so it goes first.
exec "$here/with-keyring.sh" "$here/with-xvfb.sh" "$here/with-pulse.sh" "$@"
