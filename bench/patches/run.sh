#!/usr/bin/env bash
# kestrin-cli patch apply against xdelta3 -d (VCDIFF) and cp (BPS) on 64 MiB images.
#   bench/patches/run.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
build="${1:-build}"
bin="$build/bench/patches/patches_bench"
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target patches_bench
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/patches-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
# A private settings store and cache, so this machine's switches do not count.
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
bench_run "$bin" "$work"
