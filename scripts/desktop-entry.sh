#!/usr/bin/env bash
# Writes the desktop entry of a Dictova program built from a checkout (KDE Plasma lets a program
# type into other windows only when an entry names it by absolute path):
#   desktop-entry.sh PROGRAM ENTRY
# The package's entry, every Exec= naming PROGRAM quoted as the Desktop Entry format asks (any path
# reads back exactly), under a name of its own: the entry never stands in for the installed package's.
set -euo pipefail
program=$1 entry=$2
root=$(cd "$(dirname "$0")/.." && pwd)

# Inside double quotes " ` $ and \ take a backslash; then the escapes of a string value, and %%.
exec_arg() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\`/\\\`}
  s=${s//\$/\\\$}
  s="\"$s\""
  s=${s//\\/\\\\}
  s=${s//$'\n'/\\n}
  s=${s//$'\t'/\\t}
  s=${s//$'\r'/\\r}
  s=${s//%/%%}
  printf '%s' "$s"
}

quoted=$(exec_arg "$program")
section=
mkdir -p "$(dirname "$entry")"
while IFS= read -r line; do
  case $line in
    '['*) section=$line ;;
  esac
  if [[ $line == Exec=/usr/bin/dictova* ]]; then
    line="Exec=$quoted${line#Exec=/usr/bin/dictova}"
  elif [[ $section == '[Desktop Entry]' && $line == Name=* ]]; then
    line='Name=Dictova (built from source)'
  elif [[ $section == '[Desktop Entry]' && $line == StartupWMClass=* ]]; then
    continue
  fi
  printf '%s\n' "$line"
done <"$root/packaging/com.corvane.dictova.desktop" >"$entry.tmp"
mv -f "$entry.tmp" "$entry"
