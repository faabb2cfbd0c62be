#!/usr/bin/env bash
# The whole system on a headless desktop: the real dictova in a private X session (Xvfb, openbox,
# D-Bus, GNOME Keyring, PulseAudio), dictova-peer as every cloud service over TLS, speech played
# into the microphone, the dictation key tapped with xdotool, and a GTK text window receiving the
# paste. Run as
#   with-pulse.sh with-x11-session.sh dictation_e2e.sh DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET
# (the keyring is added here, inside the X session). DICTOVA_E2E_RUNS=N repeats the plain
# dictation N times and prints the stop-to-text times; DICTOVA_E2E_KEEP=DIR keeps the logs there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
env_dir=$here/../env

if [[ -z ${DICTOVA_E2E_INNER:-} ]]; then
  (($# == 4)) || { echo "usage: $0 DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET" >&2; exit 2; }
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

APP=$1 CLI=$2 PEER=$3 TARGET=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/dictova-e2e.XXXXXX")
pids=()
pulse_modules=()
failures=0

cleanup() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for module in "${pulse_modules[@]}"; do pactl unload-module "$module" 2>/dev/null || true; done
  if [[ -n ${DICTOVA_E2E_KEEP:-} ]]; then mkdir -p "$DICTOVA_E2E_KEEP" && cp -r "$work"/. "$DICTOVA_E2E_KEEP"/; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

note() { printf '[e2e] %s\n' "$*"; }
fail() {
  printf '[e2e] FAILED: %s\n' "$*" >&2
  failures=$((failures + 1))
}
die() {
  printf '[e2e] FAILED: %s\n' "$*" >&2
  note "the app's log:" >&2
  sed 's/^/    /' "$work/app.log" >&2 || true
  note "the peer's log:" >&2
  tail -n 40 "$work/peer.log" | sed 's/^/    /' >&2 || true
  exit 1
}

# Polls a shell condition every 50 ms until it holds or LIMIT seconds pass.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# ---------------------------------------------------------------------------------------------
# The app's log, each line stamped with the time it was read (seconds, microseconds).
log_mark=0
mark_log() { log_mark=$(wc -l <"$work/app.log"); }
new_log() { tail -n +"$((log_mark + 1))" "$work/app.log"; }
logged() { new_log | grep -qF -- "$1"; }
wait_log() {  # TEXT [LIMIT]
  wait_for "${2:-60}" logged "$1" || die "the app did not log \"$1\""
}
log_time() { new_log | grep -F -- "$1" | tail -n 1 | cut -d' ' -f1; }  # the last such line

# ---------------------------------------------------------------------------------------------
# The text window: commands in, answers out ("<bytes>\n<text>" or "-1").
coproc TARGET_IO { exec "$TARGET" 2>"$work/target.log"; }
pids+=("$TARGET_IO_PID")
target_in=${TARGET_IO[1]} target_out=${TARGET_IO[0]}
read -r -t 60 ready target_window <&"$target_out" || die "the text window did not start"
[[ $ready == ready ]] || die "the text window said \"$ready\""

target_text() {  # the answer to COMMAND, on stdout; status 1 when there is no text
  printf '%s\n' "$1" >&"$target_in"
  local n
  read -r -t 20 n <&"$target_out" || die "the text window did not answer \"$1\""
  [[ $n != -1 ]] || return 1
  ((n == 0)) || dd bs=1 count="$n" status=none <&"$target_out"
}
target_do() {
  printf '%s\n' "$1" >&"$target_in"
  local answer
  read -r -t 20 answer <&"$target_out" || die "the text window did not answer \"$1\""
  [[ $answer == "${2:-ok}" ]]
}
set_clipboard() {
  local bytes
  bytes=$(printf '%s' "$1" | wc -c)
  printf 'copy %d\n%s' "$bytes" "$1" >&"$target_in"
  local answer
  read -r -t 20 answer <&"$target_out" && [[ $answer == ok ]] || die "the text window could not set the clipboard"
}
focus_target() {
  xdotool windowactivate --sync "$target_window" >/dev/null 2>&1 || true
  wait_for 20 target_do active 1 || die "the text window does not get the keyboard focus"
}
text_is() { [[ $(target_text text) == "$1" ]]; }

# ---------------------------------------------------------------------------------------------
# The cloud: dictova-peer over TLS with a throwaway CA.
"$env_dir/make-test-ca.sh" "$work/ca"
"$PEER" --tls-cert "$work/ca/server.pem" --tls-key "$work/ca/server.key" >"$work/peer.port" 2>"$work/peer.log" &
pids+=($!)
wait_for 30 test -s "$work/peer.port" || die "dictova-peer did not start"
port=$(head -n 1 "$work/peer.port")
base=https://127.0.0.1:$port
export SSL_CERT_FILE=$work/ca/ca.pem
export DICTOVA_ASR_ENDPOINT=wss://127.0.0.1:$port/api/v3/sauc/bigmodel_async
export DICTOVA_ARK_ENDPOINT=$base/api/v3/responses
export DICTOVA_HOSTED_BASE_URL=$base
export DICTOVA_UPDATE_ENDPOINT=$base/releases/latest.json
unset DOUBAO_APP_KEY DOUBAO_ACCESS_KEY ARK_API_KEY DICTOVA_TOKEN ARK_MODEL DICTOVA_HOTKEY

peer() {  # METHOD PATH [JSON]
  local body=()
  (($# < 3)) || body=(-H 'Content-Type: application/json' --data-binary "$3")
  curl -fsS --max-time 20 --cacert "$SSL_CERT_FILE" -X "$1" "${body[@]}" "$base$2"
}
# The transcript is what the speech says, without punctuation; the model adds it.
raw_text='今天天气不错我们出去走走'
polished_text='今天天气不错,我们出去走走。'
script() {  # extra JSON members of the peer's script
  peer POST /_peer/script "{\"asr\":{\"transcript\":\"$raw_text\"${1:+,$1}},\"polish\":{\"reply\":\"$polished_text\"${2:+,$2}}}" >/dev/null
  peer POST /_peer/reset >/dev/null
}

# ---------------------------------------------------------------------------------------------
# The microphone: the default source hears a null sink, silence in real time and whatever is
# played into that sink at the pace it is played. It is a source of its own over the sink's
# monitor, since the app takes no monitor for a microphone.
pulse_modules+=("$(pactl load-module module-null-sink sink_name=e2e_air rate=44100 channels=1)")
pulse_modules+=("$(pactl load-module module-remap-source master=e2e_air.monitor source_name=e2e_mic)")
pactl set-default-source e2e_mic
espeak-ng -v cmn -s 160 -w "$work/speech-raw.wav" "$polished_text"
sox -q "$work/speech-raw.wav" -r 44100 -c 1 -b 16 "$work/speech.wav" pad 0.2 0.3
speech_ms=$(soxi -D "$work/speech.wav" | awk '{ printf "%d", $1 * 1000 }')
speak() { paplay --device=e2e_air --latency-msec=50 "$work/speech.wav"; }

# The dictation key as the X server numbers it, tapped by that number.
keycode() {  # KEYSYM
  local xkb name
  xkb=$(xkbcomp -xkb "$DISPLAY" - 2>/dev/null)
  name=$(grep -E "key +<[A-Z0-9]+> +\{[^}]*\[ *$1 *\]" <<<"$xkb" | head -n 1 | sed -E 's/.*<([A-Z0-9]+)>.*/\1/')
  grep -E "^ *<$name> = [0-9]+;" <<<"$xkb" | head -n 1 | sed -E 's/.*= ([0-9]+);/\1/'
}
dictation_key=$(keycode Control_R)
[[ -n $dictation_key ]] || die "no key code for Control_R in the X keymap"
tap() { xdotool key "$1"; }  # a key code, or a key name where a bare number would be a digit

# ---------------------------------------------------------------------------------------------
# The app, with its log stamped line by line as it comes.
config_dir=${XDG_CONFIG_HOME:-$HOME/.config}/com.corvane.dictova
history=$config_dir/history.jsonl
: >"$work/app.log"
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
# With the accessibility bridge on, so the pages can be read as a screen reader reads them.
start_app() {
  env -u NO_AT_BRIDGE "$APP" --autostart > >(stamp >>"$work/app.log") 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
  wait_log "[hotkey] X11 键盘监听已启动" 120
}
start_app
window_named() { [[ -n $(xdotool search ${2:+"$2"} --name "$1" 2>/dev/null) ]]; }
wait_for 60 window_named '^Dictova HUD$' || die "the HUD window did not appear"

records() { if [[ -f $history ]]; then wc -l <"$history"; else echo 0; fi; }
takes_dir=$config_dir/takes
take_files() { find "$takes_dir" -maxdepth 1 -type f 2>/dev/null | wc -l; }
no_take_files() { [[ $(take_files) -eq 0 ]]; }
has_records() { [[ $(records) -eq $1 ]]; }
cli_command() {  # NAME JSON
  local out
  if ! out=$(printf '%s' "$2" | "$CLI" command "$1" 2>"$work/cli.err"); then
    die "dictova-cli command $1 failed: $(cat "$work/cli.err")"
  fi
  printf '%s\n' "$out"
}

# One dictation as a person does it: text window focused with something on the clipboard, tap,
# speak, tap. Sets t_start, t_stop (tap times) and previous (the clipboard text before).
dictate() {  # NAME
  previous="剪贴板原有内容 $1"
  target_do clear || die "the text window could not clear"
  set_clipboard "$previous"
  focus_target
  mark_log
  t_start=$EPOCHREALTIME
  tap "$dictation_key"
  wait_log "[hud] 显示:recording" 30
  speak
  t_stop=$EPOCHREALTIME
  tap "$dictation_key"
}

# Waits for TEXT in the window, the clipboard restored and one more history record whose text is
# TEXT and whose duration is the recording's. Sets t_text.
expect_delivered() {  # TEXT RECORDS_BEFORE
  wait_for 60 text_is "$1" || die "\"$1\" did not land in the text window (it holds \"$(target_text text || true)\")"
  t_text=$EPOCHREALTIME
  wait_log "[inject] 旧剪贴板已恢复" 30
  [[ $(target_text clipboard || true) == "$previous" ]] || fail "the clipboard holds \"$(target_text clipboard || true)\", not the text from before"
  wait_for 20 has_records $(($2 + 1)) || die "history.jsonl has $(records) records, expected $(($2 + 1))"
  local record duration recorded_ms
  record=$(tail -n 1 "$history")
  [[ $(jq -r .text <<<"$record") == "$1" ]] || fail "the last record is $record"
  duration=$(jq -r .duration_ms <<<"$record")
  recorded_ms=$(awk -v a="$t_start" -v b="$t_stop" 'BEGIN { printf "%d", (b - a) * 1000 }')
  # The recording runs from the first tap's handling to the second's: at least the speech, at most
  # the time between the taps and the start-up of the microphone.
  ((duration >= speech_ms - 300 && duration <= recorded_ms + 2000)) ||
    fail "duration_ms $duration is implausible (speech $speech_ms ms, taps $recorded_ms ms apart)"
}
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }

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

note "keys through the settings flow"
masked=$(cli_command set_config '{"doubaoAppKey":"test-app-key","doubaoAccessKey":"test-access-key","arkApiKey":"test-ark-key","launchAtLogin":false}')
[[ $(jq -r '[.doubao_app_key.configured, .doubao_access_key.configured, .ark_api_key.configured] | all' <<<"$masked") == true ]] ||
  die "set_config answered $masked"
grep -q 'test-access-key' <<<"$masked" && fail "set_config showed a secret in the clear: $masked"
grep -rq 'test-access-key' "$config_dir" && fail "a secret was written to a file in $config_dir"

note "a dictation"
script
dictate plain
expect_delivered "$polished_text" 1
note "stop key to text: $(ms_between "$t_stop" "$t_text") ms"
log=$(peer GET /_peer/log)
[[ $(jq '[.http[] | select(.path == "/api/v3/responses")] | length' <<<"$log") -eq 1 ]] ||
  fail "the model was not asked once: $(jq -c '[.http[].path]' <<<"$log")"

wait_for 10 no_take_files || fail "delivered dictations left $(take_files) file(s) in $takes_dir"

note "the statistics"
stats=$(cli_command get_stats '{}')
[[ $(jq -c '[.summary.total_count, .summary.total_chars]' <<<"$stats") == "[2,$((2 * $(printf '%s' "$polished_text" | wc -m)))]" ]] ||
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
wait_for 30 page_shows 2 $((2 * $(printf '%s' "$polished_text" | wc -m))) "$polished_text" ||
  fail "the statistics page does not show the new totals; it reads: $(tr '\n' '|' <"$work/stats-page.txt")"
[[ -n $stats_window ]] && xdotool windowclose "$stats_window" 2>/dev/null || true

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
wait_for 10 no_take_files || fail "Esc left $(take_files) file(s) in $takes_dir"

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
