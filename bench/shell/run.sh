#!/usr/bin/env bash
# Prints the ROM list figures beside their baselines from the same run.
#   bench/shell/run.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
build="${1:-build}"
exe="$build/bench/shell/shell_bench"
if [ ! -x "$exe" ]; then
  echo "$exe is missing: build the target shell_bench first" >&2
  exit 1
fi
QT_QPA_PLATFORM=offscreen bench_run "$exe" "${TMPDIR:-/tmp}/kestrin-shell-bench-$$"
