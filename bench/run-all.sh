#!/usr/bin/env bash
# Runs every benchmark folder's run.sh against the build in ./build (or the
# folder given), then lists every goal that was missed.
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
missed=$(mktemp "${TMPDIR:-/tmp}/bench-missed-XXXXXX")
trap 'rm -f "$missed"' EXIT
export BENCH_MISSED="$missed"
failed=()
for script in bench/*/run.sh; do
  echo "== ${script%/run.sh}"
  bash "$script" "$build" || failed+=("${script%/run.sh}")
done
echo
echo "== missed goals"
if [ -s "$missed" ]; then cat "$missed"; else echo "none"; fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "== benchmarks that failed: ${failed[*]}"
  exit 1
fi
