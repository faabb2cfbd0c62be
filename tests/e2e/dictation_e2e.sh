#!/usr/bin/env bash
# The whole system on a headless desktop: the real dictova in a private X session (Xvfb, openbox,
# D-Bus, GNOME Keyring, PulseAudio), dictova-peer as every cloud service over TLS, speech played
# into the microphone, the dictation key tapped with xdotool, and a GTK text window receiving the
# paste. Run as
#   with-pulse.sh with-x11-session.sh dictation_e2e.sh DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET [DICTOVA_RELAY]
# (the keyring is added here, inside the X session). DICTOVA_E2E_RUNS=N repeats the plain
# dictation N times and prints the stop-to-text times; DICTOVA_E2E_KEEP=DIR keeps the logs there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
env_dir=$here/../env

if [[ -z ${DICTOVA_E2E_INNER:-} ]]; then
  (($# == 4 || $# == 5)) || { echo "usage: $0 DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET [DICTOVA_RELAY]" >&2; exit 2; }
  [[ -n ${DISPLAY:-} && -n ${PULSE_SERVER:-} ]] || {
    echo "e2e: run inside with-pulse.sh and with-x11-session.sh" >&2; exit 2; }
  for tool in xdotool xkbcomp curl espeak-ng sox paplay pactl; do
    command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  # The keyring wrapper starts a session bus of its own and clears DISPLAY: carry it across.
  export DICTOVA_E2E_INNER=1 DICTOVA_E2E_DISPLAY=$DISPLAY
  exec "$env_dir/with-keyring.sh" "$0" "$@"
fi
export DISPLAY=$DICTOVA_E2E_DISPLAY
unset DICTOVA_E2E_INNER DICTOVA_E2E_DISPLAY

APP=$1 CLI=$2 PEER=$3 TARGET=$4 RELAY=${5:-}
TARGET_ARGS=()
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"

focus_target() {
  xdotool windowactivate --sync "$target_window" >/dev/null 2>&1 || true
  wait_for 20 target_do active 1 || die "the text window does not get the keyboard focus"
}
# The dictation key as the X server numbers it, tapped by that number.
keycode() {  # KEYSYM
  local xkb name
  xkb=$(xkbcomp -xkb "$DISPLAY" - 2>/dev/null)
  name=$(grep -E "key +<[A-Z0-9]+> +\{[^}]*\[ *$1 *\]" <<<"$xkb" | head -n 1 | sed -E 's/.*<([A-Z0-9]+)>.*/\1/')
  grep -E "^ *<$name> = [0-9]+;" <<<"$xkb" | head -n 1 | sed -E 's/.*= ([0-9]+);/\1/'
}
dictation_key=$(keycode Control_R)
[[ -n $dictation_key ]] || die "no key code for Control_R in the X keymap"
focus_stays() { target_do active 1 || fail "the text window lost the keyboard focus ($1)"; }
tap() { xdotool key "$1"; }  # a key code, or a key name where a bare number would be a digit
key_tap() { tap "$dictation_key"; }

start_app
wait_log "[hotkey] X11 键盘监听已启动" 120
window_named() { [[ -n $(xdotool search ${2:+"$2"} --name "$1" 2>/dev/null) ]]; }
wait_for 60 window_named '^Dictova HUD$' || die "the HUD window did not appear"

takes_dir=$config_dir/takes
take_files() { find "$takes_dir" -maxdepth 1 -type f 2>/dev/null | wc -l; }
no_take_files() { [[ $(take_files) -eq 0 ]]; }

# ---------------------------------------------------------------------------------------------
note "newcomer: no keys yet"
script
mark_log
focus_target
tap "$dictation_key"
wait_log "[hud] 闪现:配置缺失,请先设置密钥" 30
sleep 1
[[ $(target_text text) == "" ]] || fail "text landed without keys"
[[ $(records) -eq 0 ]] || fail "a record was written without keys"

# Keys typed later win over the token, so the account is used while there are none.
note "hosted mode with an invite code"
script
credits=$(cli_command redeem_invite '{"code":"DICTOVA-TEST"}')
note "redeemed: $credits"
before=$(records)
dictate hosted
expect_delivered "$polished_text" "$before"
log=$(peer GET /_peer/log)
[[ $(jq -r '[.asr[].path] | join(",")' <<<"$log") == /v1/asr ]] || fail "recognition did not go to the hosted service: $(jq -c '[.asr[].path]' <<<"$log")"
[[ $(jq '[.http[] | select(.path == "/v1/polish")] | length' <<<"$log") -eq 1 ]] || fail "polishing did not go to the hosted service"

if [[ -n $RELAY ]]; then
  # A relay of one's own in front of the same cloud, named by the settings command alone: the
  # stored address wins over DICTOVA_HOSTED_BASE_URL (still the peer's here).
  note "hosted mode through dictova-relay, its address set in the settings"
  export DICTOVA_RELAY_SECRET=e2e-relay-secret-0123456789abcdef
  relay_db=sqlite:$work/relay.db
  relay_code=$("$RELAY" invite create --db "$relay_db" --credits 60) || die "dictova-relay invite create failed"
  DOUBAO_APP_KEY=test-app-key DOUBAO_ACCESS_KEY=test-access-key ARK_API_KEY=test-ark-key \
    DICTOVA_RELAY_ASR_ENDPOINT=$DICTOVA_ASR_ENDPOINT DICTOVA_RELAY_ARK_ENDPOINT=$DICTOVA_ARK_ENDPOINT \
    "$RELAY" serve --db "$relay_db" --listen 127.0.0.1:0 --tls-cert "$work/ca/server.pem" \
    --tls-key "$work/ca/server.key" >"$work/relay.log" 2>&1 &
  pids+=($!)
  wait_for 30 grep -qE '^[0-9]+$' "$work/relay.log" || die "dictova-relay did not start: $(cat "$work/relay.log")"
  relay_base=https://127.0.0.1:$(grep -m 1 -E '^[0-9]+$' "$work/relay.log")
  [[ $(cli_command set_hosted_base_url "{\"url\":\"$relay_base\"}") == "{\"hosted_base_url\":\"$relay_base\"}" ]] ||
    die "set_hosted_base_url did not store $relay_base"
  script
  relay_credits=$(cli_command redeem_invite "{\"code\":\"$relay_code\"}")
  [[ $(jq '.credits_remaining' <<<"$relay_credits") == 60 ]] || fail "the relay's balance after redeeming: $relay_credits"
  "$CLI" doctor 2>/dev/null | grep -qF "[正常] 托管服务:$relay_base(设置的服务地址) 有应答" ||
    fail "doctor does not name the relay: $("$CLI" doctor 2>&1 | grep 托管服务)"
  before=$(records)
  dictate relay
  expect_delivered "$polished_text" "$before"
  log=$(peer GET /_peer/log)
  # The relay speaks to the cloud with the operator's keys: the peer sees its direct-mode paths.
  [[ $(jq -r '[.asr[].path] | join(",")' <<<"$log") == /api/v3/sauc/bigmodel_async ]] ||
    fail "recognition did not go through the relay: $(jq -c '[.asr[].path]' <<<"$log")"
  [[ $(jq '[.http[] | select(.path == "/api/v3/responses")] | length' <<<"$log") -eq 1 ]] ||
    fail "polishing did not go through the relay: $(jq -c '[.http[].path]' <<<"$log")"
  after=$(cli_command get_credits '{}')
  jq -e '.credits_remaining < 60' <<<"$after" >/dev/null || fail "the relay charged nothing: $after"
  cli_command set_hosted_base_url '{"url":""}' >/dev/null
fi

note "keys through the settings flow"
masked=$(cli_command set_config '{"doubaoAppKey":"test-app-key","doubaoAccessKey":"test-access-key","arkApiKey":"test-ark-key","launchAtLogin":false}')
[[ $(jq -r '[.doubao_app_key.configured, .doubao_access_key.configured, .ark_api_key.configured] | all' <<<"$masked") == true ]] ||
  die "set_config answered $masked"
grep -q 'test-access-key' <<<"$masked" && fail "set_config showed a secret in the clear: $masked"
grep -rq 'test-access-key' "$config_dir" && fail "a secret was written to a file in $config_dir"

note "a dictation"
script
before=$(records)
dictate plain
expect_delivered "$polished_text" "$before"
note "stop key to text: $(ms_between "$t_stop" "$t_text") ms"
log=$(peer GET /_peer/log)
[[ $(jq '[.http[] | select(.path == "/api/v3/responses")] | length' <<<"$log") -eq 1 ]] ||
  fail "the model was not asked once: $(jq -c '[.http[].path]' <<<"$log")"

wait_for 10 no_take_files || fail "delivered dictations left $(take_files) file(s) in $takes_dir"

# One dictation with everything a user fits to themselves: hotwords and a replacement saved as the
# settings page saves them, a microphone chosen that is not the default one, the key held while
# speaking, and other audio lowered while recording.
note "fitted: hotwords and a replacement, the chosen microphone, held to talk, other audio lowered"
cli_command set_vocabulary '{"hotwords":["Dictova","张三"],"replacements":[{"heard":"走走","written":"散步","matchCase":false}]}' >/dev/null
# The default source now hears nothing; the speech is on the chosen one.
pulse_modules+=("$(pactl load-module module-null-sink sink_name=e2e_quiet rate=44100 channels=1)")
pulse_modules+=("$(pactl load-module module-remap-source master=e2e_quiet.monitor source_name=e2e_quiet_mic)")
default_source=$(pactl get-default-source)
pactl set-default-source e2e_quiet_mic
cli_command set_preferences '{"holdThresholdMs":400,"microphone":"e2e_mic","duckOtherAudio":true}' >/dev/null
# Another program playing: silence into a sink of its own, at full volume.
pulse_modules+=("$(pactl load-module module-null-sink sink_name=e2e_speakers rate=44100 channels=1)")
pacat --playback --device=e2e_speakers --channels=1 </dev/zero &
player=$!
pids+=("$player")
player_volume() {  # the player's volume in percent
  pactl list sink-inputs | awk -v pid="$player" '
    /^Sink Input #/ { vol = "" }
    /^[ \t]*Volume:/ && vol == "" { for (i = 1; i <= NF; i++) if ($i ~ /%$/) { vol = $i; sub(/%/, "", vol); break } }
    /application.process.id = / { gsub(/"/, "", $3); if ($3 == pid) { print vol; exit } }'
}
player_at() { [[ $(player_volume) == "$1" ]]; }
player_lowered() { local v; v=$(player_volume); [[ -n $v ]] && ((v < 100)); }
wait_for 10 player_at 100 || die "the player's stream did not appear at full volume (\"$(player_volume)\")"
# The app's unpaused record stream is on the chosen source.
recording_source() {
  pactl list source-outputs | awk '
    /^Source Output #/ { source = ""; corked = "" }
    /^[ \t]*Source: / { source = $2 }
    /Corked:/ { corked = $2 }
    /application.name = "Dictova"/ && corked == "no" { print source; exit }'
}
chosen_index=$(pactl list short sources | awk '$2 == "e2e_mic" { print $1 }')
script
before=$(records)
previous="剪贴板原有内容 fitted"
target_do clear || die "the text window could not clear"
set_clipboard "$previous"
focus_target
mark_log
t_start=$EPOCHREALTIME
xdotool keydown "$dictation_key"
wait_log "[hud] 显示:recording" 30
[[ $(recording_source) == "$chosen_index" ]] || fail "recording from source \"$(recording_source)\", not the chosen e2e_mic ($chosen_index)"
wait_for 5 player_lowered || fail "the other program's volume stayed at $(player_volume)% while recording"
speak
t_stop=$EPOCHREALTIME
xdotool keyup "$dictation_key"
wait_log "按住超过 400 ms 后松开,结束录音" 20
expect_delivered "今天天气不错,我们出去散步。" "$before"
wait_for 10 player_at 100 || fail "the other program's volume is $(player_volume)% after the dictation, not restored to 100%"
context=$(peer GET /_peer/log | jq -r '.asr[-1].request.request.corpus.context // empty')
[[ $context == '{"hotwords":[{"word":"Dictova"},{"word":"张三"}]}' ]] || fail "the opening request carried the hotwords as \"$context\""
kill "$player" 2>/dev/null || true
cli_command set_vocabulary '{"hotwords":[],"replacements":[]}' >/dev/null
cli_command set_preferences '{"holdThresholdMs":400,"microphone":"","duckOtherAudio":false}' >/dev/null
pactl set-default-source "$default_source"

live_text_scenario key_tap

note "the statistics"
stats=$(cli_command get_stats '{}')
# Four dictations of the usual text (five with the relay's) and the fitted one.
usual=4
[[ -z $RELAY ]] || usual=5
total_chars=$((usual * $(printf '%s' "$polished_text" | wc -m) + $(printf '%s' "今天天气不错,我们出去散步。" | wc -m)))
[[ $(jq -c '[.summary.total_count, .summary.total_chars]' <<<"$stats") == "[$((usual + 1)),$total_chars]" ]] ||
  fail "get_stats answered $(jq -c .summary <<<"$stats")"
env -u NO_AT_BRIDGE "$APP" >/dev/null 2>&1 || fail "a second launch did not reach the running app"
wait_for 60 window_named '^Dictova - 用量统计$' --onlyvisible || fail "the statistics window did not open"
stats_window=$(xdotool search --onlyvisible --name '^Dictova - 用量统计$' 2>/dev/null | head -n 1)
# What the page shows, as a screen reader reads it: each total comes just before its label.
page_shows() {
  "$here/window_text.py" 'Dictova - 用量统计' >"$work/stats-page.txt" 2>&1 || return 1
  awk -v n="$1" -v chars="$2" -v text="$3" '
    $0 == "听写次数" && prev == n { count = 1 }
    $0 == "输出字数" && prev == chars { total = 1 }
    $0 == text { record = 1 }
    { prev = $0 }
    END { exit !(count && total && record) }' "$work/stats-page.txt"
}
wait_for 30 page_shows $((usual + 1)) "$total_chars" "$polished_text" ||
  fail "the statistics page does not show the new totals; it reads: $(tr '\n' '|' <"$work/stats-page.txt")"
[[ -n $stats_window ]] && xdotool windowclose "$stats_window" 2>/dev/null || true

note "started and stopped by dictova --toggle"
script
before=$(records)
dictate remote remote_toggle
expect_delivered "$polished_text" "$before"
logged "[hotkey] FnTap (来自 dictova --toggle)" || fail "the app did not log the remote tap"
target_do active 1 || fail "the text window lost the keyboard focus to dictova --toggle"
window_named '^Dictova - 用量统计$' --onlyvisible && fail "dictova --toggle opened the statistics window"

note "cancelled by dictova --cancel"
script
before=$(records)
target_do clear || die "the text window could not clear"
focus_target
mark_log
remote --cancel
remote --toggle
wait_log "[hud] 显示:recording" 30
logged "EscTap" && fail "dictova --cancel acted while no dictation was active"
speak
remote --cancel
wait_log "[session] CancelSession" 30
wait_log "[hud] 隐藏" 30
sleep 2
[[ $(target_text text) == "" ]] || fail "text landed after dictova --cancel: $(target_text text)"
[[ $(records) -eq $before ]] || fail "a record was written after dictova --cancel"
target_do active 1 || fail "the text window lost the keyboard focus to dictova --cancel"

note "dictova --cancel makes one call and builds nothing of the desktop first"
ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=connect -o "$work/cancel.strace" "$APP" --cancel >>"$work/remote.log" 2>&1 ||
  fail "dictova --cancel failed under strace: $(tail -n 3 "$work/remote.log")"
grep -E 'X11-unix|pulse|wayland' "$work/cancel.strace" &&
  fail "dictova --cancel connected to the display or the sound server"
[[ $(grep -c 'connect(.*AF_UNIX.* = 0$' "$work/cancel.strace") -eq 1 ]] ||
  fail "dictova --cancel made other connections than its one to the session bus: $(cat "$work/cancel.strace")"

note "dictova --toggle with no running instance"
if dbus-run-session -- "$APP" --toggle >"$work/lonely.log" 2>&1; then
  fail "dictova --toggle succeeded with no running instance"
fi
grep -qF "Dictova 没有在运行" "$work/lonely.log" || fail "dictova --toggle said: $(cat "$work/lonely.log")"

note "the first connection drops mid-recording"
script '"sessions":[{"events":[{"after_packets":12,"send":"reset"}]}]'
before=$(records)
dictate dropped
expect_delivered "$polished_text" "$before"
logged "[asr] 识别失败,重试 1 次" || fail "no retry was logged"
recorded_bytes=$(new_log | sed -nE 's/.*整段 PCM ([0-9]+) 字节.*/\1/p' | head -n 1)
log=$(peer GET /_peer/log)
[[ $(jq '.asr | length' <<<"$log") -eq 2 ]] || fail "expected two recognition sessions: $(jq -c '[.asr[] | {session, end, pcm_bytes}]' <<<"$log")"
[[ -n $recorded_bytes && $(jq '.asr[1].pcm_bytes' <<<"$log") -eq $recorded_bytes ]] ||
  fail "the retry heard $(jq '.asr[1].pcm_bytes' <<<"$log") bytes of a $recorded_bytes-byte recording"

note "the model times out"
script '' '"delay_ms":10000'
before=$(records)
dictate slow-polish
expect_delivered "$raw_text" "$before"
logged "[polish] 超时" || fail "no polish time-out was logged"
logged "[hud] 闪现:润色失败,已用原文" || fail "the flash \"润色失败,已用原文\" was not shown"

note "Esc while thinking"
script '"final":{"send":"final","delay_ms":4000}'
before=$(records)
dictate cancelled
wait_log "[hud] 显示:thinking" 30
tap Escape
wait_log "[session] CancelSession" 30
wait_log "[hud] 隐藏" 30
# The peer answers 4 s after the audio ended; give it that and more.
sleep 6
[[ $(target_text text) == "" ]] || fail "text landed after Esc: $(target_text text)"
[[ $(records) -eq $before ]] || fail "a record was written after Esc"
logged "[inject] 已注入" && fail "the app injected after Esc"
# The words were spoken: the take stays to retry, saying why.
one_take_listed() { [[ $(jq length <<<"$(cli_command list_takes '{}')") -eq 1 ]]; }
wait_for 10 one_take_listed ||
  fail "Esc while thinking kept $(take_files) file(s) in $takes_dir, not the one take"
esc_take=$(cli_command list_takes '{}')
[[ $(jq -r '.[0].cause' <<<"$esc_take") == "已按 Esc 取消,录音已保留" ]] || fail "the take kept after Esc: $esc_take"
cli_command delete_take "{\"id\":\"$(jq -r '.[0].id' <<<"$esc_take")\"}" >/dev/null
wait_for 10 no_take_files || fail "the deleted take left $(take_files) file(s) in $takes_dir"

note "the service is down: the take is kept until a retry brings it back"
peer POST /_peer/script '{"asr":{"refuse":{"status":503,"body":"维护中"}}}' >/dev/null
peer POST /_peer/reset >/dev/null
before=$(records)
dictate service-down
wait_log "已保留,可在统计页重试" 60
[[ $(target_text text) == "" ]] || fail "text landed while the service was down: $(target_text text)"
takes=$(cli_command list_takes '{}')
[[ $(jq length <<<"$takes") -eq 1 ]] || die "list_takes answered $takes"
take_id=$(jq -r '.[0].id' <<<"$takes")
take_wav=$takes_dir/$take_id.wav
[[ $(stat -c %a "$take_wav") == 600 && $(stat -c %a "$takes_dir") == 700 ]] ||
  fail "the take is $(stat -c %a "$take_wav") in a $(stat -c %a "$takes_dir") folder"
# All of the recording, as a 16 kHz mono 16-bit WAV that any player reads.
recorded_bytes=$(new_log | sed -nE 's/.*整段 PCM ([0-9]+) 字节.*/\1/p' | head -n 1)
[[ $(soxi -r "$take_wav") == 16000 && $(soxi -c "$take_wav") == 1 && $(soxi -b "$take_wav") == 16 ]] ||
  fail "the take is not 16 kHz mono 16-bit: $(soxi "$take_wav" 2>&1 | tr '\n' ' ')"
[[ -n $recorded_bytes && $(($(stat -c %s "$take_wav") - 44)) -eq $recorded_bytes ]] ||
  fail "the take holds $(($(stat -c %s "$take_wav") - 44)) bytes of a ${recorded_bytes:-?}-byte recording"
[[ $(jq -r '.[0].cause' <<<"$takes") == 语音识别失败:* ]] || fail "the take's cause is $(jq -r '.[0].cause' <<<"$takes")"
script
retried=$(cli_command retry_take "{\"id\":\"$take_id\"}")
[[ $(jq -r . <<<"$retried") == "$polished_text" ]] || fail "retry_take answered $retried"
[[ ! -e $take_wav ]] || fail "the retried take is still in $takes_dir"
wait_for 20 has_records $((before + 1)) || fail "history.jsonl has $(records) records after the retry, expected $((before + 1))"
[[ $(jq length <<<"$(cli_command list_takes '{}')") -eq 0 ]] || fail "a retried take is still listed"

# The kept take is the recording as the app made it; the service refuses so that it is kept.
note "the first word: a tone that starts with the tap is in the recording from its onset"
peer POST /_peer/script '{"asr":{"refuse":{"status":503,"body":"维护中"}}}' >/dev/null
peer POST /_peer/reset >/dev/null
# Idle, the microphone's stream is open but paused: nothing recorded, no microphone in use.
wait_for 10 mic_idle || fail "idle, the app's record streams are paused: \"$(mic_streams)\" (want one, \"yes\")"
focus_target
mark_log
# The tone starts as the key press reaches the X server, when xdotool returns.
t_tap=$EPOCHREALTIME
key_tap
play_tone &
tone_pid=$!
wait_log "[hud] 显示:recording" 30
wait "$tone_pid"
sleep 0.3
key_tap
wait_log "已保留,可在统计页重试" 60
wait_for 10 mic_idle || fail "after the dictation, the app's record streams are paused: \"$(mic_streams)\""
takes=$(cli_command list_takes '{}')
[[ $(jq length <<<"$takes") -eq 1 ]] || die "list_takes answered $takes"
take_id=$(jq -r '.[0].id' <<<"$takes")
read -r lead tone_span tone_heard < <("$here/tone_onset.py" "$takes_dir/$take_id.wav") || fail "no tone in the take"
# Cut at the start, the tone would be short by what was lost; a few ms for the edges of the sine.
# The span may be longer: a player starved of CPU stalls and the sink plays silence meanwhile.
awk -v heard="${tone_heard:-0}" -v want="$tone_ms" 'BEGIN { exit !(heard >= want - 5 && heard <= want + 5) }' ||
  fail "the take holds $tone_heard ms of the $tone_ms ms tone (over $tone_span ms)"
# Some quiet before the onset: the recording ran before the tone reached the microphone.
awk -v lead="${lead:-0}" 'BEGIN { exit !(lead >= 5) }' || fail "the take starts $lead ms before the tone: at its onset or inside it"
note "first word: $(first_word_figures "$t_tap") | the tone's onset $lead ms into the recording"
cli_command delete_take "{\"id\":\"$take_id\"}" >/dev/null

note "killed mid-dictation: the take is found at the next start"
script
focus_target
mark_log
tap "$dictation_key"
wait_log "[hud] 显示:recording" 30
speak
sleep 0.5  # the last blocks reach the file
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
mark_log
start_app
wait_log "[takes] 找到上次意外中断的录音" 30
wait_log "[hotkey] X11 键盘监听已启动" 120
takes=$(cli_command list_takes '{}')
[[ $(jq -r '[length, .[0].cause, .[0].readable] | join(",")' <<<"$takes") == "1,程序意外退出,true" ]] ||
  die "after the kill list_takes answered $takes"
take_wav=$takes_dir/$(jq -r '.[0].id' <<<"$takes").wav
take_ms=$(soxi -D "$take_wav" | awk '{ printf "%d", $1 * 1000 }')
((take_ms >= speech_ms - 300)) || fail "the killed take plays $take_ms ms of $speech_ms ms of speech"
before=$(records)
retried=$(cli_command retry_take "{\"id\":\"$(jq -r '.[0].id' <<<"$takes")\"}")
[[ $(jq -r . <<<"$retried") == "$polished_text" ]] || fail "retrying the killed take answered $retried"
[[ $(records) -eq $((before + 1)) ]] || fail "the retried take was not recorded once"

# For the figures: the plain dictation again, timed from the stop tap.
runs=${DICTOVA_E2E_RUNS:-0}
if ((runs > 0)); then
  peer POST /_peer/script "{\"asr\":{\"transcript\":\"$raw_text\"},\"polish\":{\"reply\":\"$polished_text\"}}" >/dev/null
  for ((i = 1; i <= runs; i++)); do
    before=$(records)
    dictate "timed $i"
    expect_delivered "$polished_text" "$before"
    # Stop tap → key seen → capture stopped → final transcript → polished → text in the window.
    note "timing $i: first word: $(first_word_figures "$t_start")"
    printf '[e2e] timing %d: total %s ms | hotkey %s | capture stop %s | asr final %s | polish %s | injected %s\n' "$i" \
      "$(ms_between "$t_stop" "$t_text")" \
      "$(ms_between "$t_stop" "$(log_time "FnTap (keycode")")" \
      "$(ms_between "$t_stop" "$(log_time "StopCapture")")" \
      "$(ms_between "$t_stop" "$(log_time "[asr] 终稿")")" \
      "$(ms_between "$t_stop" "$(log_time "[polish] 完成")")" \
      "$(ms_between "$t_stop" "$(log_time "[inject] 已注入")")"
  done
fi

kill -0 "$app_pid" 2>/dev/null || die "dictova is no longer running"
if ((failures)); then
  die "$failures check(s) failed"
fi
note "all scenarios passed"
