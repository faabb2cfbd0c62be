#!/usr/bin/env bash
# Runs a command inside a private headless KDE Plasma compositor session (kwin_wayland) with
# XWayland on a virtual output, its own D-Bus session bus (where kwin offers its global shortcuts)
# and private HOME/XDG folders. Exported for the command: WAYLAND_DISPLAY (absolute), DISPLAY
# (XWayland), XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=KDE; XDG_DATA_HOME is where kwin looks
# for the desktop entries that grant programs its restricted protocols.
# Usage: with-kwin-session.sh COMMAND [ARGS...]
set -euo pipefail

if [[ -z ${DICTOVA_KWIN_SESSION_INNER:-} ]]; then
  for tool in kwin_wayland Xwayland dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "with-kwin-session: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  root=$(mktemp -d "${TMPDIR:-/tmp}/dictova-kwin.XXXXXX")
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/run" "$root/home" "$root/config" "$root/cache" "$root/data/applications"
  chmod 700 "$root/run"
  # The installed binary carries a file capability that a container may refuse to grant; a plain
  # copy runs the same compositor.
  cp "$(command -v kwin_wayland)" "$root/kwin_wayland"
  # XWayland puts its socket there and refuses a folder others cannot write to.
  mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
  export XDG_RUNTIME_DIR=$root/run HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache
  export XDG_DATA_HOME=$root/data DICTOVA_KWIN_SESSION_INNER=1 DICTOVA_KWIN_LOG=$root/kwin.log
  unset DISPLAY WAYLAND_DISPLAY GDK_BACKEND
  # kwin runs a session program without arguments: they wait in a file.
  printf '%s\0' "$@" >"$root/command"
  status=0
  # kwin starts the command once its display and XWayland are up, and ends with it.
  # The command's output is the caller's (fds 3 and 4 carry it past kwin's log).
  dbus-run-session -- "$root/kwin_wayland" --virtual --xwayland --no-lockscreen --width 1280 --height 800 \
    --socket "dictova-kwin-$$" --exit-with-session "$0" 3>&1 4>&2 >"$root/kwin.log" 2>&1 || status=$?
  if ((status != 0)) && [[ ! -s $root/status ]]; then
    echo "with-kwin-session: kwin ended with status $status" >&2
    cat "$root/kwin.log" >&2
  fi
  [[ -z ${DICTOVA_KWIN_LOG_TO:-} ]] || cp "$root/kwin.log" "$DICTOVA_KWIN_LOG_TO"
  [[ -s $root/status ]] && status=$(cat "$root/status")
  exit "$status"
fi
unset DICTOVA_KWIN_SESSION_INNER
if { true >&3 && true >&4; } 2>/dev/null; then exec >&3 2>&4 3>&- 4>&-; fi
mapfile -d '' -t command <"$(dirname "$DICTOVA_KWIN_LOG")/command"

# shellcheck source=session_inside.sh
source "$(dirname "$0")/session_inside.sh"
run_inside_session KDE "$(dirname "$DICTOVA_KWIN_LOG")/status" "${command[@]}"
