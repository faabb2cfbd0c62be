#!/usr/bin/env bash
# Runs a command inside a sway nested in the session's sway (run inside with-sway-session.sh), with
# two outputs that are windows of the outer one: closing such a window takes its output away, as
# unplugging a monitor does. Exported for the command: WAYLAND_DISPLAY and SWAYSOCK (the nested
# sway), DICTOVA_SWAY_OUTER_SOCK (the outer one's IPC, for unplug_output).
# Usage: with-nested-sway.sh COMMAND [ARGS...]
set -euo pipefail

[[ -n ${DICTOVA_SWAY_RUNTIME_DIR:-} && -n ${SWAYSOCK:-} ]] || {
  echo "with-nested-sway: run inside with-sway-session.sh" >&2; exit 2; }
root=$(mktemp -d "${TMPDIR:-/tmp}/dictova-nested.XXXXXX")
chmod 755 "$root"
pid=
cleanup() {
  [[ -z $pid ]] || { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$root"
}
trap cleanup EXIT

cat >"$root/sway.conf" <<CONF
xwayland disable
default_border none
mode "resize" {
    bindsym Escape mode "default"
}
CONF
# It shares the outer sway's user and runtime folder (so commands it runs find the same session
# bus); its sockets get names of their own there.
before=$(compgen -G "$DICTOVA_SWAY_RUNTIME_DIR/wayland-*" | grep -v '\.lock$' || true)
setpriv --reuid="$DICTOVA_SWAY_UID" --regid="$DICTOVA_SWAY_UID" --clear-groups \
  env -i PATH="$PATH" HOME="$root" XDG_RUNTIME_DIR="$DICTOVA_SWAY_RUNTIME_DIR" WAYLAND_DISPLAY="$WAYLAND_DISPLAY" \
  WLR_BACKENDS=wayland WLR_WL_OUTPUTS=2 WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  sway -c "$root/sway.conf" >"$root/sway.log" 2>&1 &
pid=$!
nested_ipc() { compgen -G "$DICTOVA_SWAY_RUNTIME_DIR/sway-ipc.*.$pid.sock" | head -n 1; }
two_outputs() {
  local ipc
  ipc=$(nested_ipc) && [[ -n $ipc ]] && [[ $(swaymsg -s "$ipc" -t get_outputs 2>/dev/null | jq length) == 2 ]]
}
for _ in $(seq 200); do two_outputs && break; sleep 0.1; done
socket=$(compgen -G "$DICTOVA_SWAY_RUNTIME_DIR/wayland-*" | grep -v '\.lock$' | grep -vxF -e "$before" | head -n 1 || true)
if ! two_outputs || [[ -z $socket ]]; then
  echo "with-nested-sway: the nested sway did not start with two outputs" >&2
  cat "$root/sway.log" >&2
  exit 1
fi
export DICTOVA_SWAY_OUTER_SOCK=$SWAYSOCK
ipc=$(nested_ipc)
export WAYLAND_DISPLAY=$socket SWAYSOCK=$ipc
export DICTOVA_SWAY_LOG=$root/sway.log

set +e
"$@"
status=$?
set -e
exit $status
