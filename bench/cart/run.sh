#!/usr/bin/env bash
# 64 MiB dump and write through the operations, each beside a bare transfer loop
# measured in the same run (median of the pairs over ROUNDS rounds, default 10). Usage: bench/cart/run.sh BUILD_DIR [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
build="${1:?usage: run.sh BUILD_DIR [ROUNDS]}"
cmake --build "$build" --target cart_bench cartemu >/dev/null
bench_run "$build/bench/cart/cart_bench" "${2:-10}"
