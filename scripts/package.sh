#!/usr/bin/env bash
# Builds the Debian package of Dictova from the release build (RelWithDebInfo), as the user who runs it:
#   build/dictova_<version>_<arch>.deb          /usr/bin/dictova and dictova-cli, stripped; desktop entry,
#                                               icons, AppStream metadata, manual pages, copyright, changelog
#   build/dictova-dbgsym_<version>_<arch>.deb   their debug information, under /usr/lib/debug/.build-id/
#   build/dictova-<version>-linux-<machine>     the stripped program alone: what a self-update downloads
#   build/dictova-relay_<version>_<arch>.deb    the hosted service: /usr/bin/dictova-relay, its systemd unit
#                                               (own user, state directory, hardening), /etc/dictova-relay
# Dependencies come from the programs themselves (dpkg-shlibdeps). Needs dpkg-dev, binutils, librsvg2-bin
# (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

for tool in dpkg-deb dpkg-shlibdeps objcopy readelf rsvg-convert; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

# Compiler cache keyed on paths relative to the checkout, so every clone shares it.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target dictova dictova-cli dictova-relay -j"${DICTOVA_JOBS:-$(nproc)}"

release=build/release
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$release/CMakeCache.txt")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package: no version in $release/CMakeCache.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
maintainer="Corvane <dictova@corvane.com>"
# The date of the commit built, so that the same commit gives the same metadata.
date_rfc2822=$(git log -1 --format=%aD 2>/dev/null || date -R)
date_iso=$(git log -1 --format=%as 2>/dev/null || date +%F)

# Laid out as dpkg-shlibdeps expects a source tree: debian/control and debian/<package>/.
work=build/package
rm -rf "$work"
pkg=$work/debian/dictova
dbg=$work/debian/dictova-dbgsym
mkdir -p "$pkg/DEBIAN" "$dbg/DEBIAN"

# Each program stripped into the package, its debug information into the dbgsym package under its
# build id (where gdb and debuginfod look), linked back by a debug link.
build_ids=()
for program in dictova dictova-cli; do
  unstripped=$release/app/$program
  id=$(readelf -n "$unstripped" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
  [[ ${#id} -ge 3 ]] || { echo "package: $unstripped has no build id" >&2; exit 1; }
  build_ids+=("$id")
  debug=$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  install -d "$(dirname "$debug")" "$pkg/usr/bin"
  objcopy --only-keep-debug --compress-debug-sections "$unstripped" "$debug"
  chmod 0644 "$debug"
  objcopy --strip-all --remove-section=.comment --remove-section=.note --add-gnu-debuglink="$debug" \
    "$unstripped" "$pkg/usr/bin/$program"
  chmod 0755 "$pkg/usr/bin/$program"
done

# Desktop entry, AppStream metadata, icons: the app icon in the usual sizes, drawn from its SVG, and
# the symbolic tray icon the panel looks up by name.
install -D -m0644 packaging/com.corvane.dictova.desktop "$pkg/usr/share/applications/com.corvane.dictova.desktop"
install -d "$pkg/usr/share/metainfo"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date_iso/" packaging/com.corvane.dictova.metainfo.xml.in \
  >"$pkg/usr/share/metainfo/com.corvane.dictova.metainfo.xml"
icons=$pkg/usr/share/icons/hicolor
install -D -m0644 app/icons/icon.svg "$icons/scalable/apps/com.corvane.dictova.svg"
install -D -m0644 app/icons/dictova-tray-symbolic.svg "$icons/scalable/apps/dictova-tray-symbolic.svg"
for size in 16 22 24 32 48 64 128 256 512; do
  install -d "$icons/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" app/icons/icon.svg -o "$icons/${size}x${size}/apps/com.corvane.dictova.png"
  chmod 0644 "$icons/${size}x${size}/apps/com.corvane.dictova.png"
done

# Documentation. The version has no Debian revision (a native package): its changelog is changelog.gz.
doc=$pkg/usr/share/doc/dictova
install -D -m0644 packaging/copyright "$doc/copyright"
printf 'dictova (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$date_rfc2822" | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
for page in dictova.1 dictova-cli.1; do
  install -d "$pkg/usr/share/man/man1"
  gzip -9n <"packaging/$page" >"$pkg/usr/share/man/man1/$page.gz"
  chmod 0644 "$pkg/usr/share/man/man1/$page.gz"
done
install -d "$dbg/usr/share/doc"
ln -s dictova "$dbg/usr/share/doc/dictova-dbgsym"

# The libraries the programs link, as package dependencies.
printf 'Source: dictova\n\nPackage: dictova\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -edebian/dictova/usr/bin/dictova -edebian/dictova/usr/bin/dictova-cli |
  sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# The web engine is looked up when a page opens, not linked (app/src/shell/web_engine.hpp).
depends="$depends, libwebkit2gtk-4.1-0 (>= 2.40)"

installed_size() { du -sk --exclude=DEBIAN "$1" | cut -f1; }

cat >"$pkg/DEBIAN/control" <<EOF
Package: dictova
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(installed_size "$pkg")
Depends: $depends
Section: utils
Priority: optional
Description: system-wide dictation for the Linux desktop
 Tap the dictation key in any application, speak, and tap it again: the speech
 is recognised by a streaming cloud service, tidied by a language model and
 pasted into the focused window; the clipboard is put back afterwards. A
 floating pill shows what is happening, and the tray menu opens a statistics
 page and a settings page.
 .
 dictova is the desktop program; dictova-cli runs the same pipeline on a WAV
 file and checks what a machine needs for dictation.
EOF

cat >"$dbg/DEBIAN/control" <<EOF
Package: dictova-dbgsym
Source: dictova
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(installed_size "$dbg")
Depends: dictova (= $version)
Section: debug
Priority: optional
Description: debug symbols for dictova
Build-Ids: ${build_ids[*]}
Auto-Built-Package: debug-symbols
EOF

for tree in "$pkg" "$dbg"; do
  (cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  chmod 0644 "$tree/DEBIAN/md5sums"
done

deb=build/dictova_${version}_${arch}.deb
dbgsym=build/dictova-dbgsym_${version}_${arch}.deb
update=build/dictova-${version}-linux-$(uname -m)
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
dpkg-deb --root-owner-group -Zxz --build "$dbg" "$dbgsym" >/dev/null
install -m0755 "$pkg/usr/bin/dictova" "$update"

# The relay: a package of its own, for the machine that serves a team rather than a desktop.
rpkg=$work/debian/dictova-relay
install -d "$rpkg/DEBIAN" "$rpkg/usr/bin"
objcopy --strip-all --remove-section=.comment --remove-section=.note "$release/tools/relay/dictova-relay" \
  "$rpkg/usr/bin/dictova-relay"
chmod 0755 "$rpkg/usr/bin/dictova-relay"
install -D -m0644 packaging/relay/dictova-relay.service "$rpkg/lib/systemd/system/dictova-relay.service"
install -D -m0640 packaging/relay/relay.env "$rpkg/etc/dictova-relay/relay.env"
install -m0755 packaging/relay/postinst packaging/relay/postrm "$rpkg/DEBIAN/"
echo /etc/dictova-relay/relay.env >"$rpkg/DEBIAN/conffiles"
rdoc=$rpkg/usr/share/doc/dictova-relay
install -D -m0644 packaging/copyright "$rdoc/copyright"
install -m0644 tools/relay/README.md "$rdoc/README"
printf 'dictova (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$date_rfc2822" | gzip -9n >"$rdoc/changelog.gz"
chmod 0644 "$rdoc/changelog.gz"
printf 'Source: dictova\n\nPackage: dictova-relay\nArchitecture: any\n' >"$work/debian/control"
rdepends=$(cd "$work" && dpkg-shlibdeps -O -edebian/dictova-relay/usr/bin/dictova-relay | sed -n 's/^shlibs:Depends=//p')
[[ -n $rdepends ]] || { echo "package: dpkg-shlibdeps found no dependencies of dictova-relay" >&2; exit 1; }
cat >"$rpkg/DEBIAN/control" <<EOF
Package: dictova-relay
Source: dictova
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(installed_size "$rpkg")
Depends: $rdepends, adduser
Section: net
Priority: optional
Description: hosted service for Dictova dictation (invite codes and credits)
 Lets a team use Dictova without handing out cloud keys: users redeem invite
 codes, and the relay forwards their recognition and polishing to the speech
 and model services with the operator's keys, metering each account's credit
 from the audio it forwards. Accounts live in SQLite, or in PostgreSQL shared
 by several relays.
EOF
(cd "$rpkg" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$rpkg/DEBIAN/md5sums"
relay_deb=build/dictova-relay_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$rpkg" "$relay_deb" >/dev/null

size() { stat -c %s "$1"; }
echo "package: $deb ($(size "$deb") bytes)"
echo "package: $dbgsym ($(size "$dbgsym") bytes)"
echo "package: $update ($(size "$update") bytes; unstripped $(size "$release/app/dictova") bytes)"
echo "package: $relay_deb ($(size "$relay_deb") bytes)"
