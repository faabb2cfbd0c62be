#!/usr/bin/env bash
# The app's footprint at rest and over many dictations: the real dictova (use the release build)
# in a private X session with dictova-peer as the cloud. Prints the process tree's memory (the app
# and the WebKit processes it started: PSS, and RSS and USS beside it, since PSS shares pages with
# whatever else maps the same libraries on the machine) idle after start, with the statistics window
# open, once its pages have been let go after it closed (a minute; DICTOVA_PAGE_RELEASE_S shortens
# it), and every STEP dictations; how long an opening takes, the first and after a release; and
# what wakes the app's own process while idle, thread by thread. Run as
#   tests/env/with-pulse.sh tests/env/with-x11-session.sh app/bench/footprint_soak.sh \
#     DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET
# SOAK_DICTATIONS (200), SOAK_STEP (20) and SOAK_IDLE_S (30) set the counts; SOAK_OUT=FILE also
# writes the curve there as "dictations pss_kib rss_kib uss_kib" lines.
set -euo pipefail

# shellcheck source=x11_bench.sh
source "$(dirname "$0")/x11_bench.sh"
dictations=${SOAK_DICTATIONS:-200} step=${SOAK_STEP:-20} idle_s=${SOAK_IDLE_S:-30}
key_tap() { xdotool key Control_R; }

# The app and every process below it (the WebKit processes run under their sandbox's launcher).
tree_pids() {
  local -a tree=("$app_pid")
  local i=0 kids
  while ((i < ${#tree[@]})); do
    kids=$(cat "/proc/${tree[i]}/task/"*/children 2>/dev/null || true)
    for k in $kids; do tree+=("$k"); done
    i=$((i + 1))
  done
  printf '%s\n' "${tree[@]}"
}
# "pss rss uss" of the tree in KiB; with DETAIL=1 also a line per process on stderr.
footprint() {
  local pid pss rss uss tp=0 tr=0 tu=0
  for pid in $(tree_pids); do
    read -r pss rss uss < <(awk '/^Pss:/ { p = $2 } /^Rss:/ { r = $2 } /^Private_(Clean|Dirty):/ { u += $2 }
      END { print p + 0, r + 0, u + 0 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo "0 0 0")
    [[ -z ${DETAIL:-} ]] || printf '    %-22s pss %6d KiB  rss %6d KiB  uss %6d KiB\n' \
      "$(tr -d '\n' <"/proc/$pid/comm" 2>/dev/null)" "$pss" "$rss" "$uss" >&2
    tp=$((tp + pss)) tr=$((tr + rss)) tu=$((tu + uss))
  done
  echo "$tp $tr $tu"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
report() {  # LABEL
  local pss rss uss others
  read -r pss rss uss < <(DETAIL=1 footprint)
  # Other WebKit processes on the machine share library pages with ours and lower our PSS.
  others=$(($(pgrep -c '^WebKit' || true) - $(tree_pids | while read -r p; do cat "/proc/$p/comm"; done 2>/dev/null | grep -c '^WebKit' || true)))
  note "$1: PSS $(mib "$pss") MiB (RSS $(mib "$rss") MiB, USS $(mib "$uss") MiB; other WebKit processes on the machine: $others)"
  last_pss=$pss last_rss=$rss last_uss=$uss
}

settle() { sleep "${1:-10}"; }

start_app
wait_log "[hotkey] X11 键盘监听已启动" 120
wait_for 60 window_named '^Dictova HUD$' || die "the HUD window did not appear"
cli_command set_config '{"doubaoAppKey":"test-app-key","doubaoAccessKey":"test-access-key","arkApiKey":"test-ark-key","launchAtLogin":false}' >/dev/null
settle 15
report "idle after start, no window opened"
wakeups "$idle_s"

# A launch without --autostart opens the statistics window: how long until it is on screen and
# until its page has asked for the figures.
open_stats() {  # LABEL
  local t0=$EPOCHREALTIME shown answered
  mark_log
  env -u NO_AT_BRIDGE "$APP" >/dev/null 2>&1 || die "a second launch did not reach the running app"
  wait_for 60 window_named '^Dictova - 用量统计$' --onlyvisible || die "the statistics window did not open"
  shown=$EPOCHREALTIME
  wait_log "[commands] get_stats 被调用" 60
  answered=$(first_log_time "[commands] get_stats 被调用")
  note "$1: the window on screen after $(awk -v a="$t0" -v b="$shown" 'BEGIN { printf "%.2f", b - a }') s, its page asking for the figures after $(awk -v a="$t0" -v b="$answered" 'BEGIN { printf "%.2f", b - a }') s"
}
# Closed, then a minute (DICTOVA_PAGE_RELEASE_S) until the pages are let go.
close_stats() {
  local window
  window=$(xdotool search --onlyvisible --name '^Dictova - 用量统计$' | head -n 1)
  mark_log
  xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4 >/dev/null 2>&1 || true
  wait_for 20 eval '! window_named "^Dictova - 用量统计$" --onlyvisible' || die "the statistics window did not close"
  wait_log "[shell] 页面窗口已关闭,释放网页进程" 200
}
open_stats "first opening"
settle 3
report "the statistics window open"
close_stats
settle 15
report "idle after the statistics window closed and its pages were let go"
wakeups "$idle_s"
open_stats "opening again after the pages were let go"
close_stats
settle 15
report "idle after a second opening and closing"

script
out=${SOAK_OUT:-/dev/null}
echo "0 $last_pss $last_rss $last_uss" >"$out"
for ((n = 1; n <= dictations; n++)); do
  before=$(records)
  dictate "soak $n"
  expect_delivered "$polished_text" "$before"
  if ((n % step == 0)); then
    settle 3
    report "after $n dictations"
    echo "$n $last_pss $last_rss $last_uss" >>"$out"
  fi
done
settle 15
report "idle after $dictations dictations"
wakeups "$idle_s"
((failures == 0)) || { note "$failures check(s) failed"; exit 1; }
