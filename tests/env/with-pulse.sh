#!/usr/bin/env bash
# Runs a command against a private PulseAudio daemon of its own (own runtime directory and socket,
# so parallel runs never meet) whose default source is a pipe: what is written into the FIFO is what
# a recording hears. The FIFO is read only while something records from it, so write only then.
#
# Exported for the command: PULSE_SERVER, DICTOVA_PULSE_DIR (scratch space, also for more pipe
# sources), DICTOVA_PULSE_FIFO (the default source's FIFO, s16le 44100 Hz mono), DICTOVA_PULSE_PID.
set -uo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi
for tool in pulseaudio pactl; do
  command -v "$tool" >/dev/null || { echo "with-pulse: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/dictova-pulse.XXXXXX") || exit 1
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$dir/run" "$dir/state"
export XDG_RUNTIME_DIR=$dir/run PULSE_RUNTIME_PATH=$dir/run/pulse PULSE_STATE_PATH=$dir/state
export PULSE_SERVER=unix:$dir/native PULSE_COOKIE=$dir/cookie
# Clients never start a daemon of their own behind the test's back.
printf 'autospawn = no\n' > "$dir/client.conf"
export PULSE_CLIENTCONFIG=$dir/client.conf

pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no \
  --realtime=no --high-priority=no --disallow-module-loading=no --log-target=stderr \
  -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
  -L "module-pipe-source source_name=mic file=$dir/mic.fifo format=s16le rate=44100 channels=1" \
  >"$dir/pulse.log" 2>&1 &
pid=$!

ready=
for _ in $(seq 100); do
  if pactl info >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "with-pulse: the private PulseAudio daemon did not start; its log:" >&2
  cat "$dir/pulse.log" >&2
  exit 1
fi
pactl set-default-source mic

export DICTOVA_PULSE_DIR=$dir DICTOVA_PULSE_FIFO=$dir/mic.fifo DICTOVA_PULSE_PID=$pid
"$@"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "with-pulse: the command failed ($rc); the daemon's log ends:" >&2
  tail -n 30 "$dir/pulse.log" >&2
fi
exit "$rc"
