#!/usr/bin/env bash
# The whole system in a headless sway session: the real dictova on Wayland (data-control clipboard,
# virtual keyboard, layer-shell pill), dictova-peer as the cloud, speech played into the
# microphone, and a native Wayland GTK text window receiving the paste. Run as
#   with-pulse.sh with-sway-session.sh sway_e2e.sh DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET WL_KEYS
# DICTOVA_E2E_KEEP=DIR keeps the logs there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
env_dir=$here/../env

if [[ -z ${DICTOVA_E2E_INNER:-} ]]; then
  (($# == 5)) || { echo "usage: $0 DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET WL_KEYS" >&2; exit 2; }
  [[ -n ${WAYLAND_DISPLAY:-} && -n ${SWAYSOCK:-} && -n ${PULSE_SERVER:-} ]] || {
    echo "sway e2e: run inside with-pulse.sh and with-sway-session.sh" >&2; exit 2; }
  for tool in swaymsg jq curl espeak-ng sox paplay pactl; do
    command -v "$tool" >/dev/null || { echo "sway e2e: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  # Commands bound in sway run as sway's user with sway's environment: the session bus they find is
  # "$XDG_RUNTIME_DIR/bus" of that user. The app's bus listens there too and lets that user in, as a
  # desktop's one user bus would; the app itself is given a socket of its own user (listed last,
  # the bus names it first).
  bus_dir=$(mktemp -d "${TMPDIR:-/tmp}/dictova-sway-bus.XXXXXX")
  trap 'rm -rf "$bus_dir"' EXIT
  bus_config=$bus_dir/bus.conf
  cat >"$bus_config" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$DICTOVA_SWAY_RUNTIME_DIR/bus</listen>
  <listen>unix:path=$bus_dir/bus</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  export DICTOVA_BUS_CONFIG=$bus_config
  # The keyring wrapper starts a session bus of its own and clears the displays: carry them across.
  export DICTOVA_E2E_INNER=1 DICTOVA_E2E_DISPLAY=$DISPLAY DICTOVA_E2E_WAYLAND=$WAYLAND_DISPLAY
  status=0
  "$env_dir/with-keyring.sh" "$0" "$@" || status=$?
  exit $status
fi
# The bus socket is the compositor user's, as its own bus's would be.
chown "$DICTOVA_SWAY_UID" "$DICTOVA_SWAY_RUNTIME_DIR/bus"
export DISPLAY=$DICTOVA_E2E_DISPLAY WAYLAND_DISPLAY=$DICTOVA_E2E_WAYLAND
unset DICTOVA_E2E_INNER DICTOVA_E2E_DISPLAY DICTOVA_E2E_WAYLAND

APP=$1 CLI=$2 PEER=$3 TARGET=$4 KEYS=$5
TARGET_ARGS=(--wayland)
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"

# The window sway has given the keyboard focus, by its Wayland app id (or X11 class).
focused_app() { swaymsg -t get_tree | jq -r '.. | objects | select(.focused? == true) | (.app_id // .window_properties.class // .name)'; }
target_app=dictova_paste_target
focus_target() {
  swaymsg "[app_id=\"(?i)^$target_app\$\"] focus" >/dev/null 2>&1 || true
  wait_for 20 target_do active 1 || die "the text window does not get the keyboard focus (sway focuses $(focused_app))"
}
# Keeps the focus where it was: the pill is a layer surface sway never focuses.
focus_stays() {
  target_do active 1 || fail "the text window lost the keyboard focus ($1)"
  local focused
  focused=$(focused_app)
  [[ ${focused,,} == "${target_app,,}" ]] || fail "sway focuses $focused, not the text window ($1)"
}

# A person copies with a key or a click, which gives the window a newer input serial than the
# compositor's last selection; sway refuses an older one. A focus round trip gives it one here.
before_copy() {
  swaymsg workspace 2 >/dev/null && swaymsg workspace 1 >/dev/null
  wait_for 20 target_do active 1 || die "the text window did not get the focus back"
}

# A person's key presses, through the compositor (which matches its bindings first).
tap() { "$KEYS" "$1" || die "could not press $1"; }
key_tap() { tap Control_R; }

# The closing checks of a run: no GTK critical error, the app still running, no check failed.
finish() {
  grep -q 'Gtk-CRITICAL' "$work/app.log" && fail "GTK reported a critical error: $(grep -m1 'Gtk-CRITICAL' "$work/app.log")"
  kill -0 "$app_pid" 2>/dev/null || die "dictova is no longer running"
  if ((failures)); then
    die "$failures check(s) failed"
  fi
  note "all scenarios passed"
  exit 0
}

# A laptop undocked during a dictation: the output the pill shows on goes away under it (in a
# nested sway, whose outputs are windows of the outer one). The pill is shown again on the output
# left, the text lands, and the next dictation is whole.
active_outputs() { swaymsg -t get_outputs | jq '[.[] | select(.active)] | length'; }
has_outputs() { (($(active_outputs) == $1)); }
unplug_pill_output() {
  wait_log "[hud] 面板已显示" 20
  swaymsg -s "$DICTOVA_SWAY_OUTER_SOCK" "[app_id=\"^wlroots\$\" title=\" - $undocked\$\"] kill" >/dev/null ||
    die "the outer sway could not close the window of $undocked"
  wait_for 20 has_outputs 1 || die "sway still has $(active_outputs) active outputs"
  mark_log
}
undock_scenario() {
  note "undocked: the output the pill shows on goes away during a dictation"
  [[ -n ${DICTOVA_SWAY_OUTER_SOCK:-} ]] || die "the undocking runs inside with-nested-sway.sh"
  wait_for 20 has_outputs 2 || die "sway has $(active_outputs) active outputs, not 2"
  focus_target
  # The pill shows on the focused window's output, the one the app found at its start.
  undocked=$(swaymsg -t get_outputs | jq -r '.[] | select(.focused) | .name')
  script
  local before
  before=$(records)
  dictate undocked remote_toggle unplug_pill_output
  expect_delivered "$polished_text" "$before"
  logged "[hud] 面板已显示" || fail "the pill was not shown again after its output went away"
  delivered_scenario after-undock remote_toggle "a whole dictation on the output left"
  logged "[hud] 面板已显示" || fail "the pill was not shown in the dictation after the undocking"
  ! grep -m1 'AddressSanitizer' "$work/app.log" || die "AddressSanitizer reported an error"
}

want_desktop_key
start_app
wait_log "[platform] Wayland 会话:剪贴板 Wayland zwlr_data_control_manager_v1,粘贴键 Wayland zwp_virtual_keyboard_v1,浮窗 Wayland layer-shell" 120
wait_log "[inject] Wayland 虚拟键盘已就绪" 60
# The HUD page is loaded once the dictation core runs.
wait_log "[hotkey] ensure_accessibility()" 60
focus_target

enter_keys

# DICTOVA_SWAY_E2E=undock: that scenario alone.
if [[ ${DICTOVA_SWAY_E2E:-} == undock ]]; then
  undock_scenario
  finish
fi

delivered_scenario toggle remote_toggle "a dictation started and stopped by dictova --toggle lands in the native window"
logged "[hotkey] FnTap (来自 dictova --toggle)" || fail "the app did not log the remote tap"
# Esc belongs to the dictation only while one runs: bound through sway's IPC, then let go.
logged "[hotkey] Esc 已交给桌面绑定" || fail "Esc was not bound through sway IPC during the dictation"
wait_log "[hotkey] Esc 绑定已解除" 20

delivered_scenario again remote_toggle "a second dictation in a row"

# The layer-shell pill, read as a screen reader reads it.
live_text_scenario remote_toggle

grep -qF "[hotkey] 听写键 Control_R 已由桌面绑定,按下和松开时运行" "$work/app.log" || fail "the dictation key was not bound through sway IPC at start"
delivered_scenario by-key key_tap "the dictation key, bound by sway, starts and stops a dictation over the native window"
logged "[hotkey] FnTap (来自 dictova --key-down)" || fail "the key did not reach the app"
logged "按住超过" && fail "a tap was taken for a hold"

# Held past the threshold (400 ms), the key records until it comes up: sway runs the press and the
# release binding. The key stays down through the speech and a little after.
hold_key() { "$KEYS" "Control_R:$1" || die "could not hold Control_R"; }
note "held while speaking, the dictation key records until it is released"
script
before=$(records)
previous="剪贴板原有内容 hold"
target_do clear || die "the text window could not clear"
set_clipboard "$previous"
focus_target
mark_log
t_start=$EPOCHREALTIME
hold_key $((speech_ms + 2000)) &
holding=$!
wait_log "[hud] 显示:recording" 30
speak
wait "$holding"
t_stop=$EPOCHREALTIME
wait_log "[hotkey] FnTap (来自 dictova --key-up,按住超过 400 ms 后松开,结束录音)" 20
expect_delivered "$polished_text" "$before"
focus_stays "after a hold"

# Esc while the key is held cancels; the release that follows starts nothing.
note "Esc during a hold cancels, and the release after it starts nothing"
script '"final":{"send":"final","delay_ms":4000}'
before=$(records)
target_do clear || die "the text window could not clear"
focus_target
mark_log
hold_key 2500 &
holding=$!
wait_log "[hud] 显示:recording" 30
wait_log "[hotkey] Esc 已交给桌面绑定" 20
tap Escape
wait_log "[session] CancelSession" 30
wait "$holding"
sleep 1
logged "[hotkey] FnTap (来自 dictova --key-up" && fail "the release after Esc was taken as a key press"
[[ $(new_log | grep -cF "[hud] 显示:recording") -eq 1 ]] || fail "a dictation started again after Esc"
[[ $(target_text text) == "" ]] || fail "text landed after Esc during a hold: $(target_text text)"
[[ $(records) -eq $before ]] || fail "a record was written after Esc during a hold"
wait_log "[hotkey] Esc 绑定已解除" 20

escape_scenario

# Killed during a dictation, the app leaves Esc bound in sway. The first Esc runs `dictova --cancel`,
# which finds no Dictova and lets the key go: from then on Esc is the window's again.
note "killed during a dictation, the Esc binding it left goes at the first Esc"
script '"final":{"send":"final","delay_ms":4000}'
# How many Esc presses the text window has had.
escapes_now() {
  printf 'escapes\n' >&"$target_in"
  local n
  read -r -t 20 n <&"$target_out" || die "the text window did not answer \"escapes\""
  printf '%s' "$n"
}
escapes_before=$(escapes_now)
dictate killed key_tap
wait_log "[hud] 显示:thinking" 30
wait_log "[hotkey] Esc 已交给桌面绑定" 20
kill -9 "$app_pid"
wait "$app_pid" 2>/dev/null || true
esc_reaches_window() { tap Escape; sleep 0.5; (($(escapes_now) > escapes_before)); }
wait_for 20 esc_reaches_window || fail "Esc stayed bound after the app was killed"
mark_log
start_app
wait_log "[inject] Wayland 虚拟键盘已就绪" 60
wait_log "[hotkey] ensure_accessibility()" 60

terminal_scenario foot

finish
