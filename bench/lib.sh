# Sourced by every bench/*/run.sh (POSIX sh): one form for every goal, and a
# record of the missed ones.
#
# A benchmark states a goal as one tab-separated line on its output
# (bench/support/goal.h writes it from C++, bench_goal from a script):
#   GOAL <tab> what <tab> value <tab> limit <tab> unit <tab> the figures behind it
# bench_run shows each as
#   what ............ value unit   goal <= limit unit   OK | MISSED   figures
# and, when BENCH_MISSED names a file (bench/run-all.sh sets it), adds every
# MISSED line to it. Other lines pass through as they are.

bench_name=${BENCH_NAME:-$(basename "$(cd "$(dirname "$0")" && pwd)")}

bench_report() {
  awk -F '\t' -v missed="${BENCH_MISSED:-}" -v bench="$bench_name" '
    $1 == "GOAL" && NF >= 5 {
      verdict = ($3 + 0 <= $4 + 0) ? "OK" : "MISSED"
      line = sprintf("%-58s %9.3f%-3s goal <= %.2f%-3s %-6s %s", $2, $3, $5, $4, $5, verdict, $6)
      print line
      fflush()
      if (verdict == "MISSED" && missed != "") { print bench ": " line >> missed; fflush(missed) }
      next
    }
    { print; fflush() }'
}

# bench_goal WHAT VALUE LIMIT UNIT [FIGURES]: one goal from a script.
bench_goal() {
  printf 'GOAL\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:-}" | bench_report
}

# bench_run COMMAND...: runs it with its goals shown in the common form; its
# exit status is the command's.
bench_run() {
  bench_status=$(mktemp "${TMPDIR:-/tmp}/bench-status-XXXXXX")
  { bench_rc=0; "$@" || bench_rc=$?; echo "$bench_rc" >"$bench_status"; } | bench_report
  bench_rc=$(cat "$bench_status")
  rm -f "$bench_status"
  return "$bench_rc"
}
