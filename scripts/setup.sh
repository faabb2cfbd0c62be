#!/usr/bin/env bash
# Installs every Debian package Dictova needs to build, run, test and package (as root). Idempotent:
# fast when all is there.
#   setup.sh             install what is missing
#   setup.sh --missing   only print what is missing (space-separated; nothing when all is there); any user
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev lld
  libboost1.81-dev libssl-dev nlohmann-json3-dev zlib1g-dev libfmt-dev libsodium-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  libx11-dev libxi-dev libxtst-dev libpulse-dev
  libwayland-dev libwayland-bin wayland-protocols libxkbcommon-dev xkb-data libgtk-layer-shell-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev libxxhash-dev
  libsqlite3-dev libpq-dev postgresql
  xvfb xdotool x11-xkb-utils x11-utils xterm xauth openbox
  sway xwayland x11-xserver-utils mutter kwin-wayland plasma-wayland-protocols
  dbus dbus-x11 gnome-keyring libsecret-tools gnome-settings-daemon-common dconf-gsettings-backend libglib2.0-bin
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber espeak-ng sox
  openssl ca-certificates minisign jq curl strace
  python3-gi gir1.2-atspi-2.0 at-spi2-core
  chromium fonts-noto-cjk ccache clang-tidy-14 clang-format-14
  dpkg-dev binutils librsvg2-bin lintian desktop-file-utils appstream
)

# Node.js and npm come from apt only where the machine has none of its own (a newer one may conflict).
command -v node >/dev/null && command -v npm >/dev/null || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [[ ${1:-} == --missing ]]; then
  echo "${missing[*]}"
  exit 0
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # PipeWire's PulseAudio server is here for the tests, which start their own: a desktop that was
  # not using it keeps its sound server at the next login.
  if [[ " ${missing[*]} " == *" pipewire-pulse "* ]] && command -v systemctl >/dev/null; then
    systemctl --global disable pipewire-pulse.socket pipewire-pulse.service >/dev/null 2>&1 || true
  fi
fi
