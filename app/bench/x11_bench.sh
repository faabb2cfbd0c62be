# Sourced first by a benchmark of the whole app in a private X session (run inside with-pulse.sh
# and with-x11-session.sh, given DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET): moves it into a
# keyring session, then brings e2e_lib.sh and process_figures.sh in, with the X11 window helpers.
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
e2e_dir=$bench_dir/../../tests/e2e
env_dir=$bench_dir/../../tests/env

if [[ -z ${DICTOVA_E2E_INNER:-} ]]; then
  (($# == 4)) || { echo "usage: $0 DICTOVA DICTOVA_CLI DICTOVA_PEER PASTE_TARGET" >&2; exit 2; }
  [[ -n ${DISPLAY:-} && -n ${PULSE_SERVER:-} ]] || {
    echo "$(basename "$0"): run inside with-pulse.sh and with-x11-session.sh" >&2; exit 2; }
  # The keyring wrapper starts a session bus of its own and clears DISPLAY: carry it across.
  export DICTOVA_E2E_INNER=1 DICTOVA_E2E_DISPLAY=$DISPLAY
  exec "$env_dir/with-keyring.sh" "$0" "$@"
fi
export DISPLAY=$DICTOVA_E2E_DISPLAY
unset DICTOVA_E2E_INNER DICTOVA_E2E_DISPLAY

APP=$1 CLI=$2 PEER=$3 TARGET=$4
TARGET_ARGS=()
# shellcheck source=../../tests/e2e/e2e_lib.sh
source "$e2e_dir/e2e_lib.sh"
# shellcheck source=process_figures.sh
source "$bench_dir/process_figures.sh"

focus_target() {
  xdotool windowactivate --sync "$target_window" >/dev/null 2>&1 || true
  wait_for 20 target_do active 1 || die "the text window does not get the keyboard focus"
}
window_named() { [[ -n $(xdotool search ${2:+"$2"} --name "$1" 2>/dev/null) ]]; }
