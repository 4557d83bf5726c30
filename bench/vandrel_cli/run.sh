#!/usr/bin/env bash
# vandrel-cli's 64 MiB dump beside the bare dump loop, and its write with --verify
# beside the write without it, in the same run. Usage: bench/vandrel_cli/run.sh BUILD_DIR [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
build="${1:?usage: run.sh BUILD_DIR [ROUNDS]}"
cmake --build "$build" --target vandrel_cli_bench vandrel-cli cartemu >/dev/null
bench_run "$build/bench/vandrel_cli/vandrel_cli_bench" "${2:-4}"
