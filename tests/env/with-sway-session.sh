#!/usr/bin/env bash
# Runs a command inside a private headless sway session (wlroots): sway with XWayland on a virtual
# output, its own D-Bus session bus and private HOME/XDG folders. sway refuses to run as root, so it
# runs as nobody; the command runs as the caller and reaches it through absolute socket paths.
# Exported for the command: WAYLAND_DISPLAY (absolute), SWAYSOCK, DISPLAY (XWayland),
# XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=sway, DICTOVA_SWAY_RUNTIME_DIR and DICTOVA_SWAY_UID
# (the compositor's runtime folder and user).
# Usage: with-sway-session.sh COMMAND [ARGS...]
set -euo pipefail

if [[ -z ${DICTOVA_SWAY_SESSION_INNER:-} ]]; then
  for tool in sway swaymsg Xwayland xhost setpriv dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "with-sway-session: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  export DICTOVA_SWAY_SESSION_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi
unset DICTOVA_SWAY_SESSION_INNER

root=$(mktemp -d "${TMPDIR:-/tmp}/dictova-sway.XXXXXX")
chmod 755 "$root"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -z ${DICTOVA_SWAY_DEBUG:-} ]] || cp "$root/sway.log" "${TMPDIR:-/tmp}/dictova-sway-debug.log"
  rm -rf "$root"
}
trap cleanup EXIT

# The compositor's own folders belong to its user.
sway_uid=65534
mkdir -p "$root/sway-home" "$root/sway-run"
chown "$sway_uid:$sway_uid" "$root/sway-home" "$root/sway-run"
chmod 700 "$root/sway-run"
cat >"$root/sway.conf" <<CONF
xwayland force
output * resolution 1280x800
default_border none
# As in sway's stock configuration: a mode whose way out is Esc.
mode "resize" {
    bindsym Escape mode "default"
}
# Root clients may use XWayland; the display's name is handed to the caller.
exec sh -c 'xhost +si:localuser:root >/dev/null; printf "%s\n" "\$DISPLAY" > "\$XDG_RUNTIME_DIR/display"'
CONF

setpriv --reuid=$sway_uid --regid=$sway_uid --clear-groups \
  env -i PATH="$PATH" HOME="$root/sway-home" XDG_RUNTIME_DIR="$root/sway-run" \
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  sway ${DICTOVA_SWAY_DEBUG:+-d} -c "$root/sway.conf" >"$root/sway.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  [[ -s $root/sway-run/display ]] && compgen -G "$root/sway-run/sway-ipc.*.sock" >/dev/null && break
  sleep 0.1
done
socket=$(compgen -G "$root/sway-run/wayland-*" | grep -v '\.lock$' | head -n 1 || true)
ipc=$(compgen -G "$root/sway-run/sway-ipc.*.sock" | head -n 1 || true)
if [[ -z $socket || -z $ipc || ! -s $root/sway-run/display ]]; then
  echo "with-sway-session: sway did not start" >&2
  cat "$root/sway.log" >&2
  exit 1
fi
export WAYLAND_DISPLAY=$socket SWAYSOCK=$ipc DISPLAY=$(cat "$root/sway-run/display")
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
export DICTOVA_SWAY_LOG=$root/sway.log
# Where the compositor's user finds its session bus, for commands sway runs (key bindings).
export DICTOVA_SWAY_RUNTIME_DIR=$root/sway-run DICTOVA_SWAY_UID=$sway_uid

mkdir -p "$root/home" "$root/runtime" "$root/config" "$root/cache" "$root/data"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime" XDG_CONFIG_HOME="$root/config"
export XDG_CACHE_HOME="$root/cache" XDG_DATA_HOME="$root/data"
export NO_AT_BRIDGE=1
unset GDK_BACKEND
# No GPU buffers to share headless: WebKit's DMA-BUF renderer leaves some views unpainted there.
export WEBKIT_DISABLE_DMABUF_RENDERER=1

here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/gtk-leaks.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

set +e
"$@"
status=$?
set -e
# With sway's debug log: what it did with keys and bindings, for a failure that will not come back.
if ((status != 0)) && [[ -n ${DICTOVA_SWAY_DEBUG:-} ]]; then
  echo "with-sway-session: sway's input and binding log (last 120 lines):" >&2
  grep -E 'running command for binding|Handling command|(adding|removing) device|keyboard' "$root/sway.log" | tail -n 120 >&2 || true
fi
exit $status
