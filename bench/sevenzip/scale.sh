#!/bin/sh
# Usage: bench/sevenzip/scale.sh BUILD_DIR
# Many images in one 7z, beside the 7z program in the same run, as ratios:
#  - kestrin-cli unzip of every image of archives of N x 1 MiB images (solid
#    and not), N = 20, 80, 200, against `7z x -mmt=2` + sync (ours flushes
#    each file); the N=200 / N=20 time shows whether the work grows linearly
#    (10x); beside it the ratio to `7z x -mmt=1`;
#  - kestrin-cli info of every row against `7z t -mmt=2` (and `-mmt=1`);
#  - converting all images of a 20-image solid archive in one batch against
#    `7z x` + a byte swap of each file + `7z a -mmt=1` + sync, and beside it
#    `7z a -mmt=2`.
#
# The peer as on a two-core machine, where these goals were set: kestrin-cli
# unpacks a solid LZMA2 block on two threads (lzma2_pieces, a fixed two so
# that memory stays bounded). The 7z program's default is one thread per
# processor the system has, whatever the run is pinned to (15 under
# `taskset -c 9,10` on a 15-core machine), and it unpacks the 1 MiB pieces of
# a solid block on all of them: on two cores that default was `-mmt=2`, but a
# run that is not pinned on a machine with more cores measured ours on two
# threads against 7z on up to fifteen (solid unzip and info 2.1x-4.6x, while
# ours stayed at 0.50x-0.78x `-mmt=1`), and even pinned, fifteen threads take
# a larger share of two cores that other programs use too. So the peer is
# given `-mmt=2`, what its default was where the goals were set.
# The convert goal keeps its one-thread peer from before our writer packed on
# two threads; the like-for-like figure there is the one against `-mmt=2`.
set -eu
. "$(dirname "$0")/../lib.sh"
build=${1:?usage: scale.sh BUILD_DIR}
cli=$build/kestrin/cli/kestrin-cli
romgen=$build/tools/romgen/romgen
for tool in 7z dd sync; do command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }; done
cmake --build "$build" --target kestrin-cli romgen_cli >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/sevenzip-scale-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Default settings and a cold listing cache: never the user's own.
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
show() { # what ours baseline goal
  bench_goal "$1" "$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.4f", a / b }')" "$4" x "ours $2 s, 7z $3 s"
}
timed() { t0=$(now); "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; t1=$(now); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }

mkdir -p "$work/images"
i=1
while [ $i -le 200 ]; do
  "$romgen" --out "$work/images/Game $i.v64" --order bs --size-mib 1 --seed $i >/dev/null
  i=$((i + 1))
done
# N images: the first N, in a folder of their own.
pack() { # N solid(on|off) archive
  rm -rf "$work/src" && mkdir "$work/src"
  i=1; while [ $i -le "$1" ]; do ln "$work/images/Game $i.v64" "$work/src/"; i=$((i + 1)); done
  (cd "$work/src" && 7z a -bd -t7z -mx1 -ms="$2" "$3" . >/dev/null)
}
# Cold: the command first lists the archive, which for a solid archive is a
# pass of its own (each image's header lies behind all the data before it).
# Warm: after `kestrin-cli list` has filled the listing cache, as in the window,
# where the list is shown before anything is unpacked.
unzip_ours() { rm -rf "$work/u" && mkdir "$work/u" && cp "$1" "$work/u/a.7z" && timed "$cli" -q unzip "$work/u/a.7z"; }
unzip_warm() {
  rm -rf "$work/u" && mkdir "$work/u" && cp "$1" "$work/u/a.7z" && "$cli" -q list "$work/u" >/dev/null \
    && timed "$cli" -q unzip "$work/u/a.7z"
}
unzip_7z() { # archive threads
  rm -rf "$work/x" && mkdir "$work/x" && timed sh -c "7z x -bd -y -mmt=$2 -o'$work/x' '$1' && sync '$work/x'/*"
}

for solid in on off; do
  for n in 20 80 200; do
    pack $n $solid "$work/a$n$solid.7z"
    ours=$(unzip_ours "$work/a$n$solid.7z"); warm=$(unzip_warm "$work/a$n$solid.7z")
    theirs=$(unzip_7z "$work/a$n$solid.7z" 2); one=$(unzip_7z "$work/a$n$solid.7z" 1)
    show "unzip N=$n solid=$solid (cold)" "$ours" "$theirs" 1.5
    show "unzip N=$n solid=$solid (listed)" "$warm" "$theirs" 1.5
    show "unzip N=$n solid=$solid (cold) vs -mmt=1" "$ours" "$one" 1.5
    eval "u$n=$ours"
  done
  bench_goal "unzip growth solid=$solid, N=200 / N=20 time" "$(ratio "$u200" "$u20")" 12 x "linear would be 10x"
done
# info on a cold listing cache, like the unzip figures.
for n in 20 200; do
  rm -rf "$work/cache"
  ours=$(timed "$cli" -q info "$work/a${n}on.7z"); theirs=$(timed 7z t -bd -mmt=2 "$work/a${n}on.7z")
  one=$(timed 7z t -bd -mmt=1 "$work/a${n}on.7z")
  show "info all rows N=$n solid" "$ours" "$theirs" 1.5
  show "info all rows N=$n solid vs -mmt=1" "$ours" "$one" 1.5
done

# Conversion: our preset 5 (the default) against 7z's -mx5, LZMA2, solid.
rm -rf "$work/c" && mkdir "$work/c"
pack 20 on "$work/c/s.7z"
ours=$(timed "$cli" -q convert --to z64 "$work/c/s.7z")
baseline() { # threads
  rm -rf "$work/b" && mkdir "$work/b"
  t0=$(now)
  7z x -bd -y -o"$work/b/x" "$work/a20on.7z" >/dev/null
  for f in "$work/b/x"/*.v64; do dd if="$f" of="${f%.v64}.z64" conv=swab status=none && rm "$f"; done
  (cd "$work/b/x" && 7z a -bd -t7z -m0=lzma2 -mx5 -ms=on -mmt="$1" ../n.7z . >/dev/null)
  sync "$work/b/n.7z"
  t1=$(now); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
one=$(baseline 1); two=$(baseline 2)
show "convert 20 images, one batch (1 thread)" "$ours" "$one" 2
printf '%-58s %9sx  (ours %s s, 7z %s s; no goal)\n' "convert 20 images vs 7z a on 2 cores" "$(ratio "$ours" "$two")" "$ours" "$two"
