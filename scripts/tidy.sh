#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root; any warning fails) over the project's own sources in a
# build's compile_commands.json. Usage: scripts/tidy.sh [build dir, default build/asan]
#
# A file whose preprocessed text (comments kept, so NOLINTs count), compile command, .clang-tidy files and
# clang-tidy version all match an earlier clean check is skipped: a cold run costs minutes on two
# cores, most runs touch a few files. Stamps live in ${XDG_CACHE_HOME:-~/.cache}/dictova-tidy;
# DICTOVA_TIDY_NO_CACHE=1 checks everything.
set -euo pipefail

tidy=clang-tidy-14

# Run by run-clang-tidy in place of clang-tidy: stamp each file that comes out clean.
if [[ -n ${DICTOVA_TIDY_KEYS:-} ]]; then
  args=()
  for a in "$@"; do [[ $a == --use-color ]] || args+=("$a"); done  # plain text in logs
  rc=0
  "$tidy" "${args[@]}" || rc=$?
  file=${*: -1}
  if ((rc == 0)); then
    key=$(awk -v f="$file" '$2 == f { print $1 }' "$DICTOVA_TIDY_KEYS")
    [[ -n $key ]] && touch "$DICTOVA_TIDY_STAMPS/$key"
  fi
  exit "$rc"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/asan}" && pwd)
[[ -f $build/compile_commands.json ]] || { echo "tidy: no compile_commands.json in $build; configure it first" >&2; exit 1; }

scope=(core tools app)
filter="^$root/($(IFS='|'; echo "${scope[*]}"))/"

stamps=${XDG_CACHE_HOME:-$HOME/.cache}/dictova-tidy
mkdir -p "$stamps"
find "$stamps" -type f -mtime +30 -delete
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "<key> <file>" for every file in scope; the files still to check go to todo.
# Keys name paths relative to the checkout, so a fresh clone reuses the stamps of an earlier one.
python3 - "$build/compile_commands.json" "$filter" "$root/.clang-tidy" "$tidy" "${DICTOVA_TIDY_NO_CACHE:-}" \
  "$stamps" "$work/keys" "$work/todo" "$root" "$(cd "$root" && git ls-files -co --exclude-standard '*/.clang-tidy')" <<'EOF'
import concurrent.futures, hashlib, json, os, re, shlex, subprocess, sys
db, pattern, config, tidy, no_cache, stamps, keys_out, todo_out, root, nested = sys.argv[1:]
# A folder's own .clang-tidy counts for the files under it.
nested = [(os.path.join(root, os.path.dirname(c)) + "/", open(os.path.join(root, c), "rb").read()) for c in nested.split()]
entries = [e for e in json.load(open(db)) if re.match(pattern, e["file"])]
common = hashlib.sha256()
common.update(open(config, "rb").read())
common.update(subprocess.run([tidy, "--version"], capture_output=True).stdout)
common.update(pattern.replace(root, "").encode())

def relative(b):
    return b.replace(root.encode(), b"")

def key(e):
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    h = common.copy()
    for folder, text in nested:
        if e["file"].startswith(folder): h.update(text)
    h.update(relative("\0".join(args).encode()))
    # What clang sees: clang's own preprocessor, comments kept.
    pre, skip = ["clang++-14"], False
    for a in args[1:]:
        if skip: skip = False; continue
        if a == "-o": skip = True; continue
        if a == "-c": continue
        pre.append(a)
    out = subprocess.run(pre + ["-E", "-C"], cwd=e["directory"], capture_output=True)
    if out.returncode != 0: return None
    h.update(relative(out.stdout))
    return h.hexdigest()

with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
    keys = list(pool.map(key, entries))
with open(keys_out, "w") as k, open(todo_out, "w") as t:
    for e, h in zip(entries, keys):
        if h: k.write(f"{h} {e['file']}\n")
        if h and not no_cache and os.path.exists(os.path.join(stamps, h)):
            os.utime(os.path.join(stamps, h))
        else:
            t.write(e["file"] + "\n")
EOF

total=$(wc -l <"$work/keys")
mapfile -t todo <"$work/todo"
echo "tidy: ${#todo[@]} of $total files to check (${scope[*]}); the rest unchanged since a clean check"
((${#todo[@]})) || exit 0

# run-clang-tidy takes regular expressions: match each file exactly.
patterns=()
for f in "${todo[@]}"; do patterns+=("^$(printf '%s' "$f" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"); done
DICTOVA_TIDY_KEYS=$work/keys DICTOVA_TIDY_STAMPS=$stamps \
  run-clang-tidy-14 -clang-tidy-binary "$root/scripts/tidy.sh" -p "$build" -header-filter "$filter" \
  -j "$(nproc)" -quiet "${patterns[@]}"
