#!/usr/bin/env bash
# ROM catalogs: parse times, and verify (cold, then warm from the hash cache)
# against sha1sum + md5sum and a plain listing of the same images.
#   bench/catalog/run.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
build="${1:-build}"
bin="$build/bench/catalog/catalog_bench"
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target catalog_bench
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/catalog-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
bench_run "$bin" parse "$work"
bench_run "$bin" verify "$work"
