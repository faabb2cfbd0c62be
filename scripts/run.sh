#!/usr/bin/env bash
# Builds Dictova and starts it as you, in your desktop session. Run it as yourself: when Debian
# packages are missing it installs them through sudo (or su), which asks for the administrator
# password; nothing else runs as root. As root on a machine where root has the desktop (a CI
# machine, a container), it installs and starts as root.
set -euo pipefail
cd "$(dirname "$0")/.."

# Under sudo, Dictova would run as root, away from your session bus, keyring, clipboard and settings.
if ((EUID == 0)) && [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
  echo "请不要用 sudo 运行:以你自己的身份运行 bash scripts/run.sh,需要安装软件包时它会自己请求管理员密码。" >&2
  echo "Do not run this with sudo: run it as yourself; it asks for the administrator password only to install packages." >&2
  exit 1
fi

if [[ -z ${DISPLAY:-} ]]; then
  echo "Dictova 需要图形会话(X11):DISPLAY 未设置。请在桌面会话的终端里运行。" >&2
  echo "Dictova needs a graphical session (X11): DISPLAY is not set." >&2
  exit 1
fi

missing=$(bash scripts/setup.sh --missing)
if [[ -n $missing ]]; then
  if ((EUID == 0)); then
    bash scripts/setup.sh
  elif command -v sudo >/dev/null; then
    echo "需要安装以下软件包(sudo 会询问管理员密码):$missing" >&2
    sudo bash scripts/setup.sh
  else
    echo "需要安装以下软件包(请输入 root 密码):$missing" >&2
    su root -c "bash $(printf %q "$PWD/scripts/setup.sh")"
  fi
fi

# Compiler cache keyed on paths relative to the checkout, so every clone shares it.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target dictova dictova-cli -j"$(nproc)"

program=$PWD/build/release/app/dictova
# KDE Plasma lets a program type into other windows only when a desktop entry names it by absolute
# path; the package installs one, a build gets one of its own (its own id, so the package's stays).
if [[ :${XDG_CURRENT_DESKTOP:-}: == *:KDE:* && ${XDG_SESSION_TYPE:-} == wayland ]]; then
  applications=${XDG_DATA_HOME:-$HOME/.local/share}/applications
  # Earlier run commands wrote theirs under the package's id.
  if [[ -f $applications/com.corvane.dictova.desktop ]] &&
    grep -Fxq "Exec=$program" "$applications/com.corvane.dictova.desktop"; then
    rm -f "$applications/com.corvane.dictova.desktop"
  fi
  bash scripts/desktop-entry.sh "$program" "$applications/com.corvane.dictova.build.desktop"
  echo "已写入 $applications/com.corvane.dictova.build.desktop(KDE 据此允许 Dictova 向其他窗口发送粘贴键)" >&2
fi

exec "$program" "$@"
