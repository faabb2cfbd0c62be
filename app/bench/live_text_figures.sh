#!/usr/bin/env bash
# The running transcript's cost, measured on the real dictova (use the release build) in a private
# X session with dictova-peer sending a running transcript on every audio packet (10 a second,
# more than a person speaks). Prints:
#   - the app's idle wake-ups with the live-text switch on and off;
#   - the app's CPU over a dictation of LIVE_S seconds, switch on and off;
#   - from a traced dictation of LONG_S seconds (DICTOVA_TRACE_PILL): the time from each running
#     transcript's arrival at the app's socket (the peer's write done) to its pixels with the X
#     server (median, p95, over the first and the last minute), and the pill's draws per 5 s with
#     their time.
# Run as
#   tests/env/with-pulse.sh tests/env/with-x11-session.sh app/bench/live_text_figures.sh \
#     DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET
# IDLE_S (60), LIVE_S (60) and LONG_S (290: a recording stops itself at 300 s) set the spans.
set -euo pipefail

# shellcheck source=x11_bench.sh
source "$(dirname "$0")/x11_bench.sh"
idle_s=${IDLE_S:-60} live_s=${LIVE_S:-60} long_s=${LONG_S:-290}

# A transcript of random CJK characters, longer than any dictation here needs: any 8 characters
# in a row tell where in it they stand, so a text the pill drew is matched to the answer it came in.
transcript=$(python3 -c '
import random
random.seed(27)
print("".join(chr(random.randrange(0x4E00, 0x9FA5)) for _ in range(4000)))')
reply='好的。'
live_script() {
  peer POST /_peer/script "{\"asr\":{\"transcript\":\"$transcript\"},\"polish\":{\"reply\":\"$reply\"}}" >/dev/null
  peer POST /_peer/reset >/dev/null
}
hold_s=0
speak() { sleep "$hold_s"; }  # the microphone hears silence; the peer reveals text per packet anyway
dictation() {  # SECONDS NAME
  hold_s=$1
  live_script
  local before
  before=$(records)
  dictate "$2" remote_toggle
  expect_delivered "$reply" "$before"
}
switch() { cli_command set_show_live_text "{\"show\":$1}" >/dev/null; }
launch() {
  mark_log
  start_app
  wait_log "[hotkey] X11 键盘监听已启动" 120
  wait_for 60 window_named '^Dictova HUD$' || die "the HUD window did not appear"
}
quit_app() {
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
}

launch
cli_command set_config '{"doubaoAppKey":"test-app-key","doubaoAccessKey":"test-access-key","arkApiKey":"test-ark-key","launchAtLogin":false}' >/dev/null
sleep 15
note "switch on:"
wakeups "$idle_s"
switch false
sleep 5
note "switch off:"
wakeups "$idle_s"

for on in true false; do
  switch "$on"
  cpu_before=$(cpu_ms)
  dictation "$live_s" "cpu $on"
  cpu_after=$(cpu_ms)
  note "a $live_s s dictation with the switch $([[ $on == true ]] && echo on || echo off): the app used $((cpu_after - cpu_before)) ms CPU from the first tap to the text pasted ($(ms_between "$t_start" "$t_text") ms)"
done
switch true
quit_app

# Traced: every new text's time on the screen and the draws of each 5 s.
export DICTOVA_TRACE_PILL=1
launch
dictation "$long_s" traced
quit_app
peer GET /_peer/log >"$work/peer-log.json"
new_log >"$work/traced.log"
python3 - "$work/peer-log.json" "$work/traced.log" "$transcript" <<'PY'
import json, re, sys
log = json.load(open(sys.argv[1]))
lines = open(sys.argv[2], encoding="utf-8").read().splitlines()
transcript = sys.argv[3]
written = {r["chars"]: r["written_us"] for r in log["asr"][-1]["running"]}
# The answer a drawn text came in: the one whose text ends with the drawn text's end.
where = {transcript[max(0, n - 8):n]: n for n in written}
drawn = []
for line in lines:
    m = re.search(r"\[hud\] 轨迹:文字上屏 @(\d+) 结尾「(.*)」", line)
    if m and m.group(2) in where:
        n = where[m.group(2)]
        drawn.append((written[n], (int(m.group(1)) - written[n]) / 1000))
def figures(sample):
    ms = sorted(d for _, d in sample)
    if not ms:
        return "none"
    return f"median {ms[len(ms) // 2]:.1f} ms, p95 {ms[len(ms) * 95 // 100]:.1f} ms, max {ms[-1]:.1f} ms over {len(ms)}"
start = min(written.values())
end = max(written.values())
print(f"[e2e] running transcripts sent: {len(written)}; drawn: {len(drawn)} (the rest replaced before their frame)")
print(f"[e2e] socket to pixels, whole dictation: {figures(drawn)}")
print(f"[e2e] socket to pixels, first minute: {figures([d for d in drawn if d[0] - start < 60e6])}")
print(f"[e2e] socket to pixels, last minute: {figures([d for d in drawn if end - d[0] < 60e6])}")
windows = [l.split("轨迹:", 1)[1] for l in lines if "[hud] 轨迹:" in l and " 绘制 " in l]
print(f"[e2e] draws per window, first: {windows[0] if windows else '-'}")
print(f"[e2e] draws per window, last:  {windows[-1] if windows else '-'}")
PY
((failures == 0)) || { note "$failures check(s) failed"; exit 1; }
