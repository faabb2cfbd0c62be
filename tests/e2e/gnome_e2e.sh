#!/usr/bin/env bash
# The whole system in a headless GNOME compositor session: the real dictova on Wayland (keys through
# the compositor's remote-desktop service, the XWayland clipboard and pill), dictova-peer as the
# cloud, speech played into the microphone, and a native Wayland GTK text window receiving the
# paste. Run as
#   with-pulse.sh with-mutter-session.sh gnome_e2e.sh DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET
# DICTOVA_E2E_KEEP=DIR keeps the logs there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
env_dir=$here/../env

if [[ -z ${DICTOVA_E2E_INNER:-} ]]; then
  (($# == 4)) || { echo "usage: $0 DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET" >&2; exit 2; }
  [[ -n ${WAYLAND_DISPLAY:-} && -n ${DISPLAY:-} && -n ${PULSE_SERVER:-} ]] || {
    echo "gnome e2e: run inside with-pulse.sh and with-mutter-session.sh" >&2; exit 2; }
  for tool in jq curl espeak-ng sox paplay pactl gdbus; do
    command -v "$tool" >/dev/null || { echo "gnome e2e: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  # The keyring joins the compositor's bus, where the app also finds the remote-desktop service.
  # The keyring wrapper clears the displays: carry them across.
  # dconf's service, started on the compositor's bus, keeps the settings in that session's
  # XDG_CONFIG_HOME and flags changes in its XDG_RUNTIME_DIR: the app must share both, as it does
  # in a real session.
  export DICTOVA_E2E_INNER=1 DICTOVA_E2E_DISPLAY=$DISPLAY DICTOVA_E2E_WAYLAND=$WAYLAND_DISPLAY
  export DICTOVA_E2E_CONFIG=$XDG_CONFIG_HOME DICTOVA_E2E_RUNTIME=$XDG_RUNTIME_DIR DICTOVA_KEYRING_ON_BUS=1
  exec "$env_dir/with-keyring.sh" "$0" "$@"
fi
export DISPLAY=$DICTOVA_E2E_DISPLAY WAYLAND_DISPLAY=$DICTOVA_E2E_WAYLAND
export XDG_CONFIG_HOME=$DICTOVA_E2E_CONFIG XDG_RUNTIME_DIR=$DICTOVA_E2E_RUNTIME
unset DICTOVA_E2E_INNER DICTOVA_E2E_DISPLAY DICTOVA_E2E_WAYLAND DICTOVA_E2E_CONFIG DICTOVA_E2E_RUNTIME
unset DICTOVA_KEYRING_ON_BUS

APP=$1 CLI=$2 PEER=$3 TARGET=$4
TARGET_ARGS=(--wayland)
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"

# The one window of this session gets the keyboard once a keyboard exists (the app makes one).
focus_target() {
  wait_for 20 target_do active 1 || die "the text window does not have the keyboard focus"
}
focus_stays() { target_do active 1 || fail "the text window lost the keyboard focus ($1)"; }

# The user switched on "由桌面绑定听写键" on the settings page in an earlier run: the choice is kept
# in the settings, and the binding is made again at each start.
mkdir -p "$config_dir"
printf '{\n  "desktop_key_binding": true\n}' >"$config_dir/config.json"

start_app
wait_log "[platform] Wayland 会话:剪贴板 X11 CLIPBOARD,粘贴键 GNOME 远程桌面(org.gnome.Mutter.RemoteDesktop),浮窗 X11 窗口(不取焦点)" 120
wait_log "[inject] GNOME 远程桌面会话已就绪" 60
wait_log "[hotkey] ensure_accessibility()" 60
focus_target

note "doctor names the methods in use"
doctor=$("$CLI" doctor 2>&1 || true)
grep -qF "粘贴键:GNOME 远程桌面(org.gnome.Mutter.RemoteDesktop)" <<<"$doctor" ||
  fail "doctor does not name the remote-desktop paste: $doctor"
grep -qF "听写键由桌面(GNOME 自定义快捷键)绑定" <<<"$doctor" ||
  fail "doctor does not say that GNOME binds the dictation key: $doctor"

note "the dictation key is a GNOME custom shortcut of Dictova's own that runs this program"
wait_log "[hotkey] 听写键 F9 已由桌面绑定" 30
entry=/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/dictova-toggle/
custom() { gsettings get "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:$entry" "$1"; }
gsettings get org.gnome.settings-daemon.plugins.media-keys custom-keybindings | grep -qF "'$entry'" ||
  fail "the custom shortcuts do not list Dictova's: $(gsettings get org.gnome.settings-daemon.plugins.media-keys custom-keybindings)"
[[ $(custom binding) == "'F9'" ]] || fail "Dictova's custom shortcut is bound to $(custom binding)"
[[ $(custom command) == *"$APP"*--toggle* ]] || fail "Dictova's custom shortcut runs $(custom command)"

enter_keys

delivered_scenario toggle remote_toggle "a dictation started and stopped by dictova --toggle lands in the native window"

delivered_scenario again remote_toggle "a second dictation in a row"

live_text_scenario remote_toggle

grep -qF "Esc 已交给桌面绑定" "$work/app.log" && fail "Esc was bound as a GNOME custom shortcut"
grep -q 'Gtk-CRITICAL' "$work/app.log" && fail "GTK reported a critical error: $(grep -m1 'Gtk-CRITICAL' "$work/app.log")"
kill -0 "$app_pid" 2>/dev/null || die "dictova is no longer running"
if ((failures)); then
  die "$failures check(s) failed"
fi
note "all scenarios passed"
