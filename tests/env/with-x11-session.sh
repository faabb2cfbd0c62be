#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own Xvfb (a free display number, 1440x900),
# its own D-Bus session bus, the openbox window manager, and private HOME/XDG folders.
# Safe to run several at once; everything it started is stopped when the command ends.
# Usage: with-x11-session.sh COMMAND [ARGS...]
set -euo pipefail

if [[ -z ${DICTOVA_X11_SESSION_INNER:-} ]]; then
  for tool in Xvfb openbox dbus-run-session xprop; do
    command -v "$tool" >/dev/null || { echo "with-x11-session: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  export DICTOVA_X11_SESSION_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi
unset DICTOVA_X11_SESSION_INNER

root=$(mktemp -d "${TMPDIR:-/tmp}/dictova-x11.XXXXXX")
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number into the pipe we give it.
mkfifo "$root/displayfd"
exec {fd}<>"$root/displayfd"
Xvfb -displayfd "$fd" -nolisten tcp -screen 0 1440x900x24 >"$root/xvfb.log" 2>&1 &
pids+=($!)
display=""
if ! read -r -t 20 -u "$fd" display || [[ -z $display ]]; then
  echo "with-x11-session: Xvfb did not start" >&2
  cat "$root/xvfb.log" >&2
  exit 1
fi
exec {fd}<&-
export DISPLAY=":$display"

mkdir -p "$root/home" "$root/runtime" "$root/config" "$root/cache" "$root/data"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime" XDG_CONFIG_HOME="$root/config"
export XDG_CACHE_HOME="$root/cache" XDG_DATA_HOME="$root/data"
unset WAYLAND_DISPLAY
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
# Xvfb has no GPU buffers to share: WebKit's DMA-BUF renderer leaves some views unpainted there.
export WEBKIT_DISABLE_DMABUF_RENDERER=1

openbox --sm-disable >"$root/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
  echo "with-x11-session: the window manager did not start" >&2
  cat "$root/openbox.log" >&2
  exit 1
fi

# WebKit's own processes are not built with the sanitizers; the leak checker only watches this one.
# GTK, GLib, fontconfig and WebKit keep process-lifetime allocations that it would report.
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/gtk-leaks.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

set +e
"$@"
status=$?
set -e
exit $status
