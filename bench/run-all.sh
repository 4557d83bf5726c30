#!/usr/bin/env bash
# Runs every benchmark folder's run.sh against the build in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
for script in bench/*/run.sh; do
  echo "== ${script%/run.sh}"
  bash "$script" "$build"
done
