#!/usr/bin/env bash
# Integrity benchmark: one pass (chip, checksums, CRC-32, MD5, SHA-1) against
# md5sum then sha1sum of the same 64 MiB byte-swapped image, as a ratio.
#   bench/integrity/run.sh BUILD_DIR
set -euo pipefail
build="${1:-build}"
bin="$build/bench/integrity/integrity_bench"
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target integrity_bench
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/integrity-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bin" "$work"
