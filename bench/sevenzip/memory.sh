#!/bin/sh
# Usage: bench/sevenzip/memory.sh BUILD_DIR
# Peak memory (maximum resident set, /usr/bin/time -v) of kestrin-cli info and
# convert on a 64 MiB image as a plain file, in a ZIP and in a 7z, against the
# image's size: a load keeps at most one copy of the image (goal <= 1.2 x
# 64 MiB + a fixed amount, the program's own footprint, measured on a 1 MiB
# image). Then a 1 GiB image, larger than any image can be: no row, so the
# same small figure.
set -eu
. "$(dirname "$0")/../lib.sh"
build=${1:?usage: memory.sh BUILD_DIR}
cli=$build/kestrin/cli/kestrin-cli
romgen=$build/tools/romgen/romgen
[ -x /usr/bin/time ] || { echo "missing tool: /usr/bin/time" >&2; exit 2; }
command -v 7z >/dev/null || { echo "missing tool: 7z" >&2; exit 2; }
cmake --build "$build" --target kestrin-cli romgen_cli >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/sevenzip-memory-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"

peak() { # command... -> KiB
  /usr/bin/time -v "$@" 2>"$work/time.txt" >/dev/null || true
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt"
}
# folder with the image as Game.v64, Game.zip and Game.7z
make_set() { # folder mib [zeros]
  mkdir -p "$1"
  if [ "${3:-}" = zeros ]; then
    # A real header on zeros: the archives stay small.
    "$romgen" --out "$1/head.v64" --order bs --size-mib 1 >/dev/null
    head -c 4096 "$1/head.v64" >"$1/Game.v64" && rm "$1/head.v64"
    truncate -s "$2M" "$1/Game.v64"
  else
    "$romgen" --out "$1/Game.v64" --order bs --size-mib "$2" >/dev/null
  fi
  (cd "$1" && 7z a -bd -tzip -mx1 Game.zip Game.v64 >/dev/null && 7z a -bd -t7z -mx1 Game.7z Game.v64 >/dev/null)
}
measure() { # label folder mib
  for kind in v64 zip 7z; do
    info=$(peak "$cli" -q info "$2/Game.$kind")
    rm -rf "$work/conv" && mkdir "$work/conv" && cp "$2/Game.$kind" "$work/conv/"
    conv=$(peak "$cli" -q convert --to z64 "$work/conv/Game.$kind")
    for what in info convert; do
      kib=$([ $what = info ] && echo "$info" || echo "$conv")
      base=$(eval echo "\$base_${what}_$kind")
      awk -v l="$1" -v k="$kind" -v w="$what" -v kib="$kib" -v base="$base" -v mib="$3" 'BEGIN {
        over = (kib - base) / 1024; limit = 1.2 * mib
        printf "GOAL\t%s %s %s: peak above the 1 MiB run\t%.1f\t%.1f\tMiB\tpeak %.1f MiB\n",
               l, k, w, over, limit, kib / 1024 }'
    done
  done
}
make_set "$work/one" 1
for kind in v64 zip 7z; do
  eval "base_info_$kind=$(peak "$cli" -q info "$work/one/Game.$kind")"
  rm -rf "$work/conv" && mkdir "$work/conv" && cp "$work/one/Game.$kind" "$work/conv/"
  eval "base_convert_$kind=$(peak "$cli" -q convert --to z64 "$work/conv/Game.$kind")"
done
make_set "$work/m64" 64
measure "64 MiB" "$work/m64" 64 | bench_report
make_set "$work/g1" 1024 zeros
measure "1 GiB" "$work/g1" 1024 | bench_report
