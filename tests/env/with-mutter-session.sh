#!/usr/bin/env bash
# Runs a command inside a private headless GNOME compositor session (mutter) with XWayland on a
# virtual monitor, its own D-Bus session bus (where mutter offers its remote-desktop service) and
# private HOME/XDG folders. Exported for the command: WAYLAND_DISPLAY (absolute), DISPLAY and
# XAUTHORITY (XWayland), XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME.
# Usage: with-mutter-session.sh COMMAND [ARGS...]
set -euo pipefail

if [[ -z ${DICTOVA_MUTTER_SESSION_INNER:-} ]]; then
  for tool in mutter Xwayland dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "with-mutter-session: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  root=$(mktemp -d "${TMPDIR:-/tmp}/dictova-mutter.XXXXXX")
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/run" "$root/home" "$root/config" "$root/cache" "$root/data"
  chmod 700 "$root/run"
  # XWayland puts its socket there and refuses a folder others cannot write to.
  mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
  export XDG_RUNTIME_DIR=$root/run HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache
  export XDG_DATA_HOME=$root/data DICTOVA_MUTTER_SESSION_INNER=1 DICTOVA_MUTTER_LOG=$root/mutter.log
  unset DISPLAY WAYLAND_DISPLAY GDK_BACKEND
  status=0
  # mutter starts the command once its display and XWayland are up, and ends with it.
  dbus-run-session -- mutter --wayland --headless --virtual-monitor 1280x800 \
    --wayland-display="dictova-mutter-$$" -- "$0" "$@" >"$root/mutter.log" 2>&1 || status=$?
  if [[ -s $root/status ]]; then
    status=$(cat "$root/status")
  elif ((status != 0)); then
    echo "with-mutter-session: mutter ended with status $status" >&2
  fi
  # The command's own output is in the compositor's log: a failure shows it.
  ((status == 0)) || cat "$root/mutter.log" >&2
  exit "$status"
fi
unset DICTOVA_MUTTER_SESSION_INNER

# shellcheck source=session_inside.sh
source "$(dirname "$0")/session_inside.sh"
run_inside_session GNOME "$(dirname "$DICTOVA_MUTTER_LOG")/status" "$@"
