#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked GNOME Keyring serving the Secret
# Service, and private HOME/XDG folders, so that credential-store tests touch nothing of the
# user's and can run side by side. If the keyring cannot be started the command is not run and
# this script fails: such tests never pass without a real store.
#   with-keyring.sh COMMAND [ARG...]
set -euo pipefail
(($#)) || { echo "usage: with-keyring.sh COMMAND [ARG...]" >&2; exit 2; }

for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
  command -v "$tool" >/dev/null || { echo "with-keyring: $tool is not installed; no Secret Service for the test" >&2; exit 1; }
done

root=$(mktemp -d "${TMPDIR:-/tmp}/dictova-keyring.XXXXXX")
trap 'rm -rf "$root"' EXIT
export HOME=$root/home XDG_RUNTIME_DIR=$root/run
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# Inside the session: start the keyring (the login keyring is created and unlocked with a
# password read from stdin), wait until it owns the Secret Service name, run, stop it.
inner='
  printf %s "dictova-test" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$XDG_RUNTIME_DIR/keyring.log" 2>&1 &
  keyring=$!
  up=0
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      up=1; break
    fi
    kill -0 "$keyring" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$up" != 1 ]; then
    echo "with-keyring: gnome-keyring-daemon did not start; the credential-store tests cannot run" >&2
    cat "$XDG_RUNTIME_DIR/keyring.log" >&2
    kill "$keyring" 2>/dev/null
    exit 1
  fi
  set +e
  "$@"
  rc=$?
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
  exit $rc
'
# DICTOVA_KEYRING_ON_BUS=1: on the session bus already there (a desktop session's own, whose
# services the test needs too). DICTOVA_BUS_CONFIG: the new bus's own configuration (for a test that
# needs another address or user).
if [[ -n ${DICTOVA_KEYRING_ON_BUS:-} ]]; then
  [[ -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] || { echo "with-keyring: no session bus to join" >&2; exit 1; }
  status=0
  bash -c "$inner" with-keyring "$@" || status=$?
  exit $status
fi
bus_config=()
[[ -z ${DICTOVA_BUS_CONFIG:-} ]] || bus_config=(--config-file="$DICTOVA_BUS_CONFIG")
# dbus-daemon complains that it may not raise its file limit; that is harmless here.
dbus-run-session "${bus_config[@]}" -- bash -c "$inner" with-keyring "$@" 2> >(grep -v "Failed to set fd limit" >&2)
