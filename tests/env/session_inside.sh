# The inside half of a private compositor session (sourced by with-mutter-session.sh and
# with-kwin-session.sh): what the desktop's own session exports, then the command, whose status
# goes to a file for the outer half (the compositor's own status says nothing about it).
run_inside_session() {  # DESKTOP STATUS_FILE COMMAND [ARGS...]
  local desktop=$1 status_file=$2 status
  shift 2
  # Wrappers inside may change XDG_RUNTIME_DIR: the display is named by its full path.
  export WAYLAND_DISPLAY=$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=$desktop NO_AT_BRIDGE=1
  # No GPU buffers to share headless: WebKit's DMA-BUF renderer leaves some views unpainted there.
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  export LSAN_OPTIONS="suppressions=$here/gtk-leaks.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  set +e
  "$@"
  status=$?
  set -e
  echo "$status" >"$status_file"
  exit "$status"
}
