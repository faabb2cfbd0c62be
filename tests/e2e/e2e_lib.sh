# What the desktop end-to-end tests share: scratch space and clean-up, the log and the text window
# helpers, dictova-peer as the cloud, the microphone, the app and one whole dictation. Sourced by a
# test after it has set APP, CLI, PEER and TARGET (and TARGET_ARGS); the test defines focus_target
# and key_tap for its desktop.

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
first_log_time() { new_log | grep -F -- "$1" | head -n 1 | cut -d' ' -f1; }

# ---------------------------------------------------------------------------------------------
# The text window: commands in, answers out ("<bytes>\n<text>" or "-1").
coproc TARGET_IO { exec "$TARGET" "${TARGET_ARGS[@]}" 2>"$work/target.log"; }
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
  ! declare -F before_copy >/dev/null || before_copy
  local bytes
  bytes=$(printf '%s' "$1" | wc -c)
  printf 'copy %d\n%s' "$bytes" "$1" >&"$target_in"
  local answer
  read -r -t 20 answer <&"$target_out" && [[ $answer == ok ]] || die "the text window could not set the clipboard"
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
# DICTOVA_E2E_MIC=pipe: the plain pipe source instead, fed like a sound card (pipe_mic.py), for
# telling the virtual chain's behaviour from the app's.
if [[ ${DICTOVA_E2E_MIC:-} == pipe ]]; then
  pactl set-default-source mic
  "$here/pipe_mic.py" "$DICTOVA_PULSE_FIFO" "$work/mic.cue" &
  pids+=("$!")
  hear() { cp "$1" "$work/mic.cue.tmp" && mv "$work/mic.cue.tmp" "$work/mic.cue" && sleep "$(soxi -D "$1")"; }
  speak() { hear "$work/speech.wav"; }
fi
# The app's record streams as the server reports them, paused or not: "yes " for one paused stream.
mic_streams() {
  pactl list source-outputs | awk '
    /^Source Output #/ { if (app) printf "%s ", corked; app = 0 }
    /Corked:/ { corked = $2 }
    /application.name = "Dictova"/ { app = 1 }
    END { if (app) printf "%s ", corked }'
}
mic_idle() { [[ $(mic_streams) == "yes " ]]; }
# The first word's stand-in: a tone at full strength from its first sample, then quiet.
sox -q -n -r 44100 -c 1 -b 16 "$work/tone.wav" synth 0.3 sine 1000 vol 0.5 pad 0 0.2
tone_ms=300
play_tone() { paplay --device=e2e_air --latency-msec=20 "$work/tone.wav"; }
[[ ${DICTOVA_E2E_MIC:-} != pipe ]] || play_tone() { hear "$work/tone.wav"; }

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
}
records() { if [[ -f $history ]]; then wc -l <"$history"; else echo 0; fi; }
has_records() { [[ $(records) -eq $1 ]]; }
cli_command() {  # NAME JSON
  local out
  if ! out=$(printf '%s' "$2" | "$CLI" command "$1" 2>"$work/cli.err"); then
    die "dictova-cli command $1 failed: $(cat "$work/cli.err")"
  fi
  printf '%s\n' "$out"
}

# What a desktop's custom shortcut runs: it reaches the running app and returns at once.
remote() {  # --toggle | --cancel
  "$APP" "$1" >>"$work/remote.log" 2>&1 || die "dictova $1 failed: $(tail -n 3 "$work/remote.log")"
}
remote_toggle() { remote --toggle; }

# One dictation as a person does it: text window focused with something on the clipboard, tap,
# speak, tap (the dictation key, or TRIGGER); WHILE_SHOWN runs once the pill shows it recording.
# Sets t_start, t_stop (tap times) and previous (the clipboard text before).
dictate() {  # NAME [TRIGGER [WHILE_SHOWN]]
  local trigger=${2:-key_tap}
  previous="剪贴板原有内容 $1"
  target_do clear || die "the text window could not clear"
  set_clipboard "$previous"
  focus_target
  mark_log
  t_start=$EPOCHREALTIME
  $trigger
  wait_log "[hud] 显示:recording" 30
  [[ -z ${3:-} ]] || $3
  speak
  t_stop=$EPOCHREALTIME
  $trigger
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
  # From the stop tap to the paste: never longer than from the tap to the text seen in the window.
  local latency
  latency=$(jq -r .latency_ms <<<"$record")
  [[ $latency =~ ^[0-9]+$ ]] && ((latency <= $(ms_between "$t_stop" "$t_text") + 1000)) ||
    fail "latency_ms $latency is missing or implausible (stop to text $(ms_between "$t_stop" "$t_text") ms)"
  [[ $(jq -r .polished <<<"$record") =~ ^(true|false)$ ]] || fail "the last record says nothing of polishing: $record"
}
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
# The tap as the app saw it, its first audio and the pill, from the app's log and from outside
# (the tap at T_TAP, the pill's log line as it came). For the dictation since mark_log.
first_word_figures() {  # T_TAP
  local started sample pill
  started=$(new_log | sed -nE 's/.*\[audio\] 录音流已开始\(按键后 ([0-9.]+) ms\).*/\1/p' | tail -n 1)
  sample=$(new_log | sed -nE 's/.*\[audio\] 按键到首个采样 ([0-9.]+) ms.*/\1/p' | tail -n 1)
  pill=$(new_log | sed -nE 's/.*\[hud\] 面板已显示\(请求后 ([0-9.]+) ms\).*/\1/p' | head -n 1)
  printf 'key seen after %s ms | stream running %s ms, first sample %s ms after the app took the tap | pill %s ms after it was asked for, %s ms after the tap' \
    "$(ms_between "$1" "$(first_log_time "FnTap (keycode")")" "${started:-?}" "${sample:-?}" "${pill:-?}" \
    "$(ms_between "$1" "$(first_log_time "[hud] 面板已显示")")"
}

# ---------------------------------------------------------------------------------------------
# Scenarios of the Wayland desktops. The test defines focus_stays (the text window keeps the
# keyboard focus).

# The keys as the settings page saves them.
enter_keys() {
  note "keys through the settings flow"
  cli_command set_config '{"doubaoAppKey":"test-app-key","doubaoAccessKey":"test-access-key","arkApiKey":"test-ark-key","launchAtLogin":false}' >/dev/null
}

# A dictation started and stopped by TRIGGER lands in the focused native window, which keeps the
# focus throughout (the pill never takes it).
delivered_scenario() {  # NAME TRIGGER DESCRIPTION
  note "$3"
  script
  local before
  before=$(records)
  dictate "$1" "$2"
  focus_stays "while the pill shows ($1)"
  expect_delivered "$polished_text" "$before"
  focus_stays "after the paste ($1)"
}

# Scenarios of the desktops that bind the dictation key themselves; the test defines tap and
# key_tap (a person's key presses).

# The user switched on "由桌面绑定听写键" on the settings page in an earlier run: the choice is kept
# in the settings, and the binding is made again at each start.
want_desktop_key() {
  mkdir -p "$config_dir"
  printf '{\n  "desktop_key_binding": true\n}' >"$config_dir/config.json"
}

# Esc is bound by the desktop only while a dictation runs. SEEN: the app's log line for the Esc,
# where the desktop reports it to the app itself.
escape_scenario() {  # [SEEN]
  note "Esc cancels a dictation and never reaches the window; when idle it is the window's"
  script '"final":{"send":"final","delay_ms":4000}'
  local before
  before=$(records)
  dictate cancelled key_tap
  wait_log "[hud] 显示:thinking" 30
  wait_log "[hotkey] Esc 已交给桌面绑定" 20
  tap Escape
  [[ -z ${1:-} ]] || wait_log "$1" 30
  wait_log "[session] CancelSession" 30
  wait_log "[hud] 隐藏" 30
  target_do escapes 0 || fail "Esc reached the window during the dictation ($(target_text escapes) time(s))"
  wait_log "[hotkey] Esc 绑定已解除" 20
  sleep 6
  [[ $(target_text text) == "" ]] || fail "text landed after Esc: $(target_text text)"
  [[ $(records) -eq $before ]] || fail "a record was written after Esc"
  tap Escape
  wait_for 10 target_do escapes 1 || fail "Esc did not reach the window while no dictation was active"
}

# A second text window that is a terminal to the desktop (application id APP_ID) becomes the one
# the paste goes to; a terminal is pasted into with Ctrl+Shift+V, which it alone understands.
terminal_scenario() {  # APP_ID
  note "a terminal, known by its Wayland application id ($1), is pasted into with Ctrl+Shift+V"
  mkfifo "$work/terminal.in" "$work/terminal.out"
  "$TARGET" "${TARGET_ARGS[@]}" --terminal "$1" <"$work/terminal.in" >"$work/terminal.out" 2>"$work/terminal.log" &
  pids+=($!)
  exec {target_in}>"$work/terminal.in" {target_out}<"$work/terminal.out"
  read -r -t 60 ready _ <&"$target_out" && [[ $ready == ready ]] || die "the terminal window did not start"
  target_app=$1
  script
  local before
  before=$(records)
  dictate terminal remote_toggle
  expect_delivered "$polished_text" "$before"
  logged "[inject] 前台窗口是终端(" || fail "the terminal was not recognised by its application id"
  focus_stays "after the paste into the terminal"
}

# ---------------------------------------------------------------------------------------------
# The pill as a screen reader reads it (AT-SPI) during a dictation, until the dictation is delivered.
pill_read() {  # NAME: reads into $work/pill-NAME.txt; dictate, then pill_read_end
  pill_log=$work/pill-$1.txt
  rm -f "$work/pill.stop"
  "$here/pill_reader.py" "$work/pill.stop" >"$pill_log" 2>&1 &
  reader_pid=$!
  pids+=("$reader_pid")
  sleep 1  # listening before the pill shows; a hidden window is not in the tree, so it is found once shown
}
pill_read_end() {
  touch "$work/pill.stop"
  wait "$reader_pid" 2>/dev/null || true
  grep -q '^found' "$pill_log" || fail "the pill was not found through AT-SPI: $(tr '\n' '|' <"$pill_log")"
}
# The running transcripts the pill read out while recording ("TEXT m:ss"), one a line.
pill_partials() { sed -nE 's/^text\t(.*) [0-9]+:[0-9]{2}$/\1/p' "$pill_log" | grep -v '^正在听$' || true; }
# A polite status line named Dictova whose text grew with the speech and ended as the recognised
# text under "润色中…"; states announced, running transcripts not.
expect_pill_read_growing() {
  local partials partial shorter
  [[ $(grep '^found' "$pill_log") == $'found\tstatus bar\tDictova\tfocusable=False\tlive=polite' ]] ||
    fail "the pill is not a polite status line named Dictova: $(grep '^found' "$pill_log")"
  partials=$(pill_partials)
  (($(wc -l <<<"$partials") >= 2)) || fail "the pill read out no growing text: $(tr '\n' '|' <"$pill_log")"
  shorter=""
  while IFS= read -r partial; do
    [[ $raw_text == "$partial"* ]] || fail "the pill showed \"$partial\", which the service never said"
    ((${#partial} >= ${#shorter})) || fail "the pill's text shrank from \"$shorter\" to \"$partial\""
    shorter=$partial
  done <<<"$partials"
  grep -qxF $'text\t润色中… '"$raw_text" "$pill_log" || fail "while polishing the pill did not read \"润色中… $raw_text\": $(tr '\n' '|' <"$pill_log")"
  grep -qE $'^announce\t正在听 [0-9]+:[0-9]{2}$' "$pill_log" || fail "\"正在听\" was not announced: $(tr '\n' '|' <"$pill_log")"
  grep -q $'^announce\t润色中…' "$pill_log" || fail "\"润色中…\" was not announced"
  if grep -v '正在听' "$pill_log" | grep -qE $'^announce\t.* [0-9]+:[0-9]{2}$'; then
    fail "each running transcript was announced"
  fi
}

# The pill as a screen reader reads it through two dictations started and stopped by TRIGGER: its
# text grows with the speech and ends as the recognised text, the focus stays with the text window;
# with the switch off it shows no text. The test defines focus_stays.
live_text_scenario() {  # TRIGGER
  local before
  note "the pill read through AT-SPI: its text grows with the speech and ends as the recognised text"
  script
  before=$(records)
  pill_read live
  dictate live-text "$1"
  focus_stays "while the pill shows the running text"
  expect_delivered "$polished_text" "$before"
  pill_read_end
  expect_pill_read_growing
  focus_stays "after the dictation with running text"

  note "the switch off: the pill shows no text"
  [[ $(cli_command set_show_live_text '{"show":false}') == '{"show_live_text":false}' ]] || die "set_show_live_text failed"
  script
  before=$(records)
  pill_read hidden
  dictate no-live-text "$1"
  expect_delivered "$polished_text" "$before"
  pill_read_end
  [[ -z $(pill_partials) ]] || fail "with the switch off the pill showed: $(pill_partials | tr '\n' '|')"
  grep -qxF $'text\t润色中…' "$pill_log" || fail "with the switch off the pill did not read \"润色中…\" alone: $(tr '\n' '|' <"$pill_log")"
  cli_command set_show_live_text '{"show":true}' >/dev/null
}
