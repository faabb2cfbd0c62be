#!/usr/bin/env bash
# with-pulse.sh's contract served by PipeWire's PulseAudio server instead of PulseAudio itself:
# a private PipeWire, its session manager and pipewire-pulse on their own runtime directory and
# session bus, the default source a pipe. Exports what with-pulse.sh exports; DICTOVA_PULSE_PID is
# pipewire-pulse's (ending it ends the PulseAudio server the client speaks to).
set -uo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi
for tool in pipewire wireplumber pipewire-pulse pactl dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "with-pipewire: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
done
if [ -z "${DICTOVA_PIPEWIRE_INNER:-}" ]; then
  export DICTOVA_PIPEWIRE_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi
unset DICTOVA_PIPEWIRE_INNER

dir=$(mktemp -d "${TMPDIR:-/tmp}/dictova-pipewire.XXXXXX") || exit 1
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$dir/run" "$dir/config" "$dir/state"
chmod 700 "$dir/run"
# The daemons find their sockets and state here, never the user's.
export XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
unset PIPEWIRE_REMOTE PULSE_SERVER PULSE_RUNTIME_PATH
printf 'autospawn = no\n' > "$dir/client.conf"
export PULSE_CLIENTCONFIG=$dir/client.conf

started() {  # NAME: waits for the file or socket NAME in the runtime directory
  for _ in $(seq 100); do
    [ -e "$dir/run/$1" ] && return 0
    sleep 0.1
  done
  return 1
}
pipewire >"$dir/pipewire.log" 2>&1 &
pids+=($!)
started pipewire-0 || { echo "with-pipewire: pipewire did not start:" >&2; cat "$dir/pipewire.log" >&2; exit 1; }
wireplumber >"$dir/wireplumber.log" 2>&1 &
pids+=($!)
pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
pulse_pid=$!
pids+=("$pulse_pid")
export PULSE_SERVER=unix:$dir/run/pulse/native

ready=
for _ in $(seq 100); do
  if pactl info >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$pulse_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "with-pipewire: pipewire-pulse did not answer; its log:" >&2
  cat "$dir/pipewire-pulse.log" >&2
  exit 1
fi
pactl load-module module-pipe-source source_name=mic "file=$dir/mic.fifo" format=s16le rate=44100 channels=1 >/dev/null ||
  { echo "with-pipewire: no pipe source" >&2; exit 1; }
pactl set-default-source mic

export DICTOVA_PULSE_DIR=$dir DICTOVA_PULSE_FIFO=$dir/mic.fifo DICTOVA_PULSE_PID=$pulse_pid
"$@"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "with-pipewire: the command failed ($rc); the servers' logs end:" >&2
  tail -n 20 "$dir/pipewire.log" "$dir/wireplumber.log" "$dir/pipewire-pulse.log" >&2
fi
exit "$rc"
