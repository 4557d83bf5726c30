#!/usr/bin/env bash
# Engine benchmarks: each figure beside its baseline from the same run, as a ratio.
#   bench/engine/run.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
build="${1:-build}"
bin="$build/bench/engine/engine_bench"
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target engine_bench
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/engine-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
bench_run "$bin" swap
bench_run "$bin" reorder "$work"
bench_run "$bin" probe "$work"
bench_run "$bin" integrity "$work"
