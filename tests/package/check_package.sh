#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh built, as a user's machine would meet it:
# lintian, the desktop entry, the AppStream metadata, the icons, stripped programs whose debug
# information is in the dbgsym package, the self-update download identical to the packaged program,
# dependencies that name every library the programs load and no build dependency, and the installed
# programs started as an unprivileged user.
#
# The throwaway root is `dpkg -x` into a temporary folder (no chroot, no container): the programs
# run from there against this machine's libraries, and `apt-get --simulate` checks that apt can
# satisfy the package's dependencies here.
#   check_package.sh SOURCE_DIR     (exit 77, a skip, when no package has been built)
set -euo pipefail
cd "${1:?usage: check_package.sh SOURCE_DIR}"

arch=$(dpkg --print-architecture)
shopt -s nullglob
debs=(build/dictova_*_"$arch".deb)
if ((${#debs[@]} != 1)); then
  echo "package_deb: expected one build/dictova_*_$arch.deb, found ${#debs[@]}: run bash scripts/package.sh first"
  exit 77
fi
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
dbgsym=build/dictova-dbgsym_${version}_$arch.deb
update=build/dictova-${version}-linux-$(uname -m)
echo "package_deb: $deb"

failures=0
check() {  # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
contains() { grep -qF -- "$2" <<<"$1"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/dictova-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"  # the unprivileged user runs the programs from here
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$dbgsym" "$work/dbgsym"

# --- what Debian's tools say
check "lintian finds no error" lintian --fail-on error --tag-display-limit 0 "$deb" "$dbgsym"
# Debian's default hardening: fortified functions, full RELRO with immediate binding, PIE.
hardening=$(lintian --display-info --tag-display-limit 0 "$deb" | grep -F hardening- || true)
[[ -z $hardening ]] || echo "$hardening"
check "built with Debian's hardening (no lintian hardening tag)" test -z "$hardening"
check "desktop entry valid" desktop-file-validate "$root/usr/share/applications/com.corvane.dictova.desktop"
check "AppStream metadata valid" appstreamcli validate --no-net "$root/usr/share/metainfo/com.corvane.dictova.metainfo.xml"
check "metainfo names this version" grep -q "<release version=\"$version\"" \
  "$root/usr/share/metainfo/com.corvane.dictova.metainfo.xml"
check "copyright file present" test -s "$root/usr/share/doc/dictova/copyright"

# --- icons: the app icon in every size, drawn at that size, and the tray's symbolic icon
icons=$root/usr/share/icons/hicolor
check "scalable app icon" test -s "$icons/scalable/apps/com.corvane.dictova.svg"
check "symbolic tray icon" test -s "$icons/scalable/apps/dictova-tray-symbolic.svg"
for size in 16 22 24 32 48 64 128 256 512; do
  check "${size}px app icon" contains "$(file -b "$icons/${size}x${size}/apps/com.corvane.dictova.png")" \
    "PNG image data, $size x $size"
done

# --- nothing runs at install or removal, and nothing lands outside /usr: removing the package
# leaves every user's settings, history and secrets where they are
check "no maintainer scripts" test -z "$(dpkg-deb -I "$deb" | grep -E '^ +[0-9]+ bytes, +[0-9]+ lines +\*? *(pre|post)(inst|rm)')"
check "only files under /usr" test -z "$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -v '^\./$')"

# --- stripped programs; their debug information in the dbgsym package, found by build id
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p'; }
for program in dictova dictova-cli; do
  bin=$root/usr/bin/$program
  sections=$(readelf -S -W "$bin")
  check "$program stripped" test -z "$(grep -E '\.(symtab|debug_info)\b' <<<"$sections")"
  id=$(build_id "$bin")
  debug=$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  check "$program has a build id" test -n "$id"
  check "$program's debug file is in the dbgsym package" test -f "$debug"
  if [[ -f $debug ]]; then
    check "$program's debug file has its build id" test "$(build_id "$debug")" = "$id"
    check "$program's debug file holds the debug information" contains "$(readelf -S -W "$debug" 2>/dev/null)" .debug_info
  fi
done
check "dbgsym lists the build ids" test "$(dpkg-deb -f "$dbgsym" Build-Ids | wc -w)" = 2
check "the update download is the packaged program" cmp -s "$update" "$root/usr/bin/dictova"

# --- dependencies: every library a program links resolves here and belongs to a package the
# control file names; no build dependency is needed to install
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
depend_names=" $(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/ //g' | tr '\n' ' ') "
check "no -dev package in Depends" test -z "$(grep -- '-dev\b' <<<"$depends")"
# Looked up when a page opens rather than linked, so no library list below names it.
check "the web engine is in Depends" contains "$depend_names" " libwebkit2gtk-4.1-0 "
owner() {  # LIBRARY PATH → its package, whichever of the merged /usr paths dpkg knows it by
  local p=$1 real
  real=$(readlink -f "$p")
  for q in "$p" "$real" "${p#/usr}" "/usr$p" "${real#/usr}" "/usr$real"; do
    dpkg -S "$q" 2>/dev/null | head -1 | cut -d: -f1 && return 0
  done
  return 1
}
for program in dictova dictova-cli; do
  bin=$root/usr/bin/$program
  resolved=$(ldd "$bin")
  check "$program: every library found" test -z "$(grep 'not found' <<<"$resolved")"
  for lib in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # "name => path (address)"; the program loader alone is listed by its path: "path (address)".
    path=$(awk -v l="$lib" '$1 == l { print $3 } $1 ~ ("/" l "$") { print $1 }' <<<"$resolved" | head -n 1)
    pkg=$(owner "$path" || true)
    check "$program: $lib ($path) is in $pkg, which Depends names" contains "$depend_names" " $pkg "
  done
done
apt_simulates() {
  apt-get install --simulate -q "$PWD/$deb" >"$work/apt.log" 2>&1 && return 0
  cat "$work/apt.log"
  return 1
}
check "apt can install it here (simulated)" apt_simulates

# --- the installed programs, started as an unprivileged user with a home of its own
home=$work/home
mkdir -p "$home/run"
chmod 0700 "$home/run"
as_user() {
  if ((EUID == 0)); then
    chown -R 65534:65534 "$home"
    setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$home" \
      XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run" LANG=C.UTF-8 "$@"
  else
    env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run" \
      LANG=C.UTF-8 "$@"
  fi
}
status=0
doctor=$(as_user "$root/usr/bin/dictova-cli" doctor 2>&1) || status=$?
echo "$doctor"
# No microphone, display or keyring here: doctor reports those as problems (status 1) and goes on.
check "dictova-cli doctor runs as a user (status $status)" test "$status" -le 1
check "doctor checks the configuration" contains "$doctor" "配置"
check "doctor finds the user's data folder" contains "$doctor" "[正常] 数据目录:$home/.config/com.corvane.dictova"
check "dictova --help says what it is" contains "$(as_user "$root/usr/bin/dictova" --help)" "全局语音听写"
check "dictova --version" test "$(as_user "$root/usr/bin/dictova" --version)" = "dictova $version"
check "dictova-cli --help says what it is" contains "$(as_user "$root/usr/bin/dictova-cli" --help)" "语音听写的命令行工具"
if ((EUID == 0)); then
  refusal=$(env SUDO_UID=1000 "$root/usr/bin/dictova" 2>&1) && status=0 || status=$?
  check "dictova started through sudo stops (status $status)" test "$status" = 1
  check "… and says why" contains "$refusal" "Dictova 不能以 root 身份在用户 1000 的桌面会话里运行(用 sudo 启动)"
fi

sizes="package $(stat -c %s "$deb") bytes, dbgsym $(stat -c %s "$dbgsym") bytes, update download $(stat -c %s "$update") bytes"
echo "package_deb: $sizes"
if ((failures)); then
  echo "package_deb: $failures check(s) failed"
  exit 1
fi
