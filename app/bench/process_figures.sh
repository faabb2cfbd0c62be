# What the benchmarks read of the app's own process (app_pid) from /proc. Sourced after e2e_lib.sh.

# Per thread of the app's own process: context switches and CPU time over an idle spell.
threads() {
  local t
  for t in /proc/"$app_pid"/task/*; do
    awk -v tid="${t##*/}" -v comm="$(tr -d '\n' <"$t/comm")" '
      FNR == NR && /^(non)?voluntary_ctxt_switches:/ { cs += $2; next }
      FNR != NR { sub(/^.*\) /, ""); split($0, f, " "); cpu = f[12] + f[13] }
      END { printf "%s %d %d %s\n", tid, cs, cpu, comm }' "$t/status" "$t/stat" 2>/dev/null || true
  done
}
wakeups() {  # SECONDS
  local before after tick
  tick=$(getconf CLK_TCK)
  before=$(threads)
  sleep "$1"
  after=$(threads)
  note "idle for $1 s: the app's own threads that woke (context switches, CPU ms):"
  awk -v tick="$tick" 'FNR == NR { cs[$1] = $2; cpu[$1] = $3; next }
    { dcs = $2 - cs[$1]; dcpu = ($3 - cpu[$1]) * 1000 / tick; tcs += dcs; tcpu += dcpu
      if (dcs > 0 || dcpu > 0) printf "    %-18s %4d switches %5.0f ms\n", $4 " (" $1 ")", dcs, dcpu }
    END { printf "    all %d threads: %d switches, %.0f ms CPU\n", FNR, tcs, tcpu }' \
    <(echo "$before") <(echo "$after")
}

# The app process's CPU time so far, all threads, in ms.
cpu_ms() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); split($0, f, " "); printf "%d", (f[12] + f[13]) * 1000 / tick }' \
    "/proc/$app_pid/stat"
}
