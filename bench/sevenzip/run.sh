#!/bin/sh
# Usage: bench/sevenzip/run.sh BUILD_DIR
# Prints the 7z listing and conversion figures beside the 7z program's, as
# ratios; then the many-images figures (scale.sh) and peak memory (memory.sh).
set -eu
. "$(dirname "$0")/../lib.sh"
build=${1:?usage: run.sh BUILD_DIR}
for tool in 7z sync; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
cmake --build "$build" --target sevenzip_bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/sevenzip-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
bench_run "$build/bench/sevenzip/sevenzip_bench" "$work"
here=$(dirname "$0")
"$here/scale.sh" "$build"
"$here/memory.sh" "$build"
