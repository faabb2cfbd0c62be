#!/usr/bin/env bash
# Runs a libFuzzer target for a bounded time from its seed corpus; found crashes land in the
# work directory's artifacts/. Usage: run_fuzz.sh <fuzzer binary> <seed dir> <work dir>
set -euo pipefail
bin=$1 seeds=$2 work=$3
if [[ ! -x $bin ]]; then
  echo "fuzz target missing: $bin" >&2
  echo "build it (cmake --preset fuzz && cmake --build --preset fuzz) or configure DICTOVA_FUZZ_BINARY_DIR" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
# New inputs go to the scratch corpus, never into the committed seeds.
exec "$bin" -runs=500000 -max_total_time=45 -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
