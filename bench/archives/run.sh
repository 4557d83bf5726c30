#!/bin/sh
# Usage: bench/archives/run.sh BUILD_DIR
# Builds the archive benchmark in BUILD_DIR and prints each figure beside the
# Info-ZIP figure of the same run, as a ratio.
set -eu
. "$(dirname "$0")/../lib.sh"
build=${1:?usage: run.sh BUILD_DIR}
for tool in zip unzip sync; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
cmake --build "$build" --target archives_bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/archives-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
bench_run "$build/bench/archives/archives_bench" "$work"
