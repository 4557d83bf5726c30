#!/usr/bin/env bash
# kestrin-cli against the standard tools (convert) and a raw scan loop (list).
#   bench/kestrin_cli/run.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
build="${1:-build}"
bin="$build/bench/kestrin_cli/kestrin_cli_bench"
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target kestrin_cli_bench
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-cli-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
# A private settings store, so the stored switches of this machine do not count.
export XDG_CONFIG_HOME="$work/config"
bench_run "$bin" list "$work"
bench_run "$bin" convert "$work"
