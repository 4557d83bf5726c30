#!/usr/bin/env bash
# Batch reorder and zip jobs against their baselines, measured in the same run.
# Usage: bench/jobs/run.sh BUILD_DIR [count] [MiB]   (default 20 images of 32 MiB)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
build="${1:?usage: run.sh BUILD_DIR [count] [MiB]}"
bin="$build/bench/jobs/jobs_bench"
[ -x "$bin" ] || { echo "build $bin first (cmake --build $build --target jobs_bench)" >&2; exit 1; }
command -v zip >/dev/null || { echo "the zip baseline needs the zip command" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/jobs-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
QT_QPA_PLATFORM=offscreen bench_run "$bin" "$work" "${2:-20}" "${3:-32}"
