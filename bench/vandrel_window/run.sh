#!/usr/bin/env bash
# Usage: bench/vandrel_window/run.sh BUILD_DIR [ROUNDS]
# Prints the time of a 64 MiB ROM dump through the window beside the same dump
# through the operations with a do-nothing window, and their ratio.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
build="${1:?usage: run.sh BUILD_DIR [ROUNDS]}"
bin="$build/bench/vandrel_window/vandrel_window_bench"
[ -x "$bin" ] || cmake --build "$build" --target vandrel_window_bench
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" bench_run "$bin" "${2:-3}"
