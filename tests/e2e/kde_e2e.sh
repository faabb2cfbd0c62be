#!/usr/bin/env bash
# The whole system in a headless KDE Plasma compositor session: the real dictova on Wayland (keys
# through KWin's fake input, granted by the desktop entry as installed; the data-control clipboard;
# the layer-shell pill), dictova-peer as the cloud, speech played into the microphone, and a native
# Wayland GTK text window receiving the paste. Run as
#   with-pulse.sh with-kwin-session.sh kde_e2e.sh DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET WL_KEYS DESKTOP_ENTRY
# DICTOVA_E2E_KEEP=DIR keeps the logs there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
env_dir=$here/../env

if [[ -z ${DICTOVA_E2E_INNER:-} ]]; then
  (($# == 6)) || { echo "usage: $0 DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET WL_KEYS DESKTOP_ENTRY" >&2; exit 2; }
  [[ -n ${WAYLAND_DISPLAY:-} && -n ${PULSE_SERVER:-} && ${XDG_CURRENT_DESKTOP:-} == KDE ]] || {
    echo "kde e2e: run inside with-pulse.sh and with-kwin-session.sh" >&2; exit 2; }
  for tool in jq curl espeak-ng sox paplay pactl; do
    command -v "$tool" >/dev/null || { echo "kde e2e: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  # The package's desktop entry, pointing at the program under test: KWin offers its fake input
  # only to a program an entry names by absolute path.
  sed "s|^Exec=/usr/bin/dictova|Exec=$1|" "$6" >"$XDG_DATA_HOME/applications/com.corvane.dictova.desktop"
  # The test's own key presser, as a person's keyboard.
  printf '[Desktop Entry]\nType=Application\nName=keys\nExec=%s\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n' \
    "$5" >"$XDG_DATA_HOME/applications/dictova-test-keys.desktop"
  # The keyring joins the compositor's bus. The keyring wrapper clears the displays: carry them across.
  export DICTOVA_E2E_INNER=1 DICTOVA_E2E_DISPLAY=${DISPLAY:-} DICTOVA_E2E_WAYLAND=$WAYLAND_DISPLAY
  export DICTOVA_E2E_DATA_HOME=$XDG_DATA_HOME
  export DICTOVA_KEYRING_ON_BUS=1
  exec "$env_dir/with-keyring.sh" "$0" "$@"
fi
# The data folder is the session's, where kwin and the doctor find the desktop entries.
export DISPLAY=$DICTOVA_E2E_DISPLAY WAYLAND_DISPLAY=$DICTOVA_E2E_WAYLAND XDG_DATA_HOME=$DICTOVA_E2E_DATA_HOME
unset DICTOVA_E2E_INNER DICTOVA_E2E_DISPLAY DICTOVA_E2E_WAYLAND DICTOVA_E2E_DATA_HOME DICTOVA_KEYRING_ON_BUS

APP=$1 CLI=$2 PEER=$3 TARGET=$4 KEYS=$5
TARGET_ARGS=(--wayland)
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"

# The one window of this session is the active one.
focus_target() {
  wait_for 20 target_do active 1 || die "the text window does not have the keyboard focus"
}
focus_stays() { target_do active 1 || fail "the text window lost the keyboard focus ($1)"; }

# A person's key presses, through the compositor (which matches its global shortcuts first).
tap() { "$KEYS" "$1" || die "could not press $1"; }
key_tap() { tap F9; }

want_desktop_key
start_app
wait_log "[platform] Wayland 会话:剪贴板 Wayland zwlr_data_control_manager_v1,粘贴键 KDE 模拟输入(org_kde_kwin_fake_input),浮窗 Wayland layer-shell" 120
wait_log "[inject] KDE 模拟输入已就绪" 60
wait_log "[hotkey] ensure_accessibility()" 60
focus_target

note "doctor names the methods in use"
doctor=$("$CLI" doctor 2>&1 || true)
grep -qF "粘贴键:KDE 模拟输入(org_kde_kwin_fake_input)" <<<"$doctor" ||
  fail "doctor does not name the fake-input paste: $doctor"
grep -qF "按前台窗口的应用识别终端" <<<"$doctor" || fail "doctor says terminals cannot be told apart: $doctor"

enter_keys

delivered_scenario toggle remote_toggle "a dictation started and stopped by dictova --toggle lands in the native window"

delivered_scenario again remote_toggle "a second dictation in a row"

live_text_scenario remote_toggle

grep -qF "[hotkey] 听写键 F9 已由桌面绑定" "$work/app.log" || fail "the dictation key was not bound as a global shortcut at start"
delivered_scenario by-key key_tap "the dictation key, bound as a Plasma global shortcut, starts and stops a dictation over the native window"
logged "[hotkey] FnTap (来自 KDE 全局快捷键)" || fail "the key did not reach the app"
logged "按住超过" && fail "a tap was taken for a hold"

# Held past the threshold (400 ms), the key records until it comes up: KWin reports the shortcut's
# release as well as its press.
note "held while speaking, the dictation key records until it is released"
script
before=$(records)
target_do clear || die "the text window could not clear"
previous="剪贴板原有内容 hold"
set_clipboard "$previous"
focus_target
mark_log
"$KEYS" "F9:$((speech_ms + 2000))" &
holding=$!
wait_log "[hud] 显示:recording" 30
speak
wait "$holding" || die "could not hold F9"
wait_log "[hotkey] FnTap (来自 KDE 全局快捷键,按住超过 400 ms 后松开,结束录音)" 20
expect_delivered "$polished_text" "$before"
focus_stays "after a hold"

escape_scenario "[hotkey] EscTap (来自 KDE 全局快捷键)"

terminal_scenario org.kde.konsole

grep -q 'Gtk-CRITICAL' "$work/app.log" && fail "GTK reported a critical error: $(grep -m1 'Gtk-CRITICAL' "$work/app.log")"
kill -0 "$app_pid" 2>/dev/null || die "dictova is no longer running"
if ((failures)); then
  die "$failures check(s) failed"
fi
note "all scenarios passed"
