#!/usr/bin/env bash
# kestrin-cli.exe under Wine beside the Linux kestrin-cli in the same run:
# convert (byte order, in place) and zip of a 64 MiB image, as a ratio.
#   bench/windows/run.sh [LINUX_BUILD [WINDOWS_BUILD]]   (build, build-windows; RUNS=5)
# Each figure is the median of RUNS runs, less the median start of the same
# program doing nothing (--version): Wine's start is not the I/O being judged.
# Wine runs in $WINEPREFIX (N64_WINEPREFIX, as for run-windows-tests.sh).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
linux_build=$(realpath -m "${1:-build}")
windows_build=$(realpath -m "${2:-$root/build-windows}")
linux=$linux_build/kestrin/cli/kestrin-cli
windows=$windows_build/kestrin/cli/kestrin-cli.exe
romgen=$linux_build/tools/romgen/romgen
if [ ! -f "$windows" ] || ! command -v wine >/dev/null; then
  # bench/run-all.sh runs every benchmark; this one needs the cross build.
  echo "skipped: no $windows or no wine (tools/build-windows.sh makes both)"
  exit 0
fi
for program in "$linux" "$romgen"; do
  if [ ! -f "$program" ]; then
    echo "$program is missing: build it first" >&2
    exit 1
  fi
done
runs=${RUNS:-5}
export WINEPREFIX=${N64_WINEPREFIX:-${WINEPREFIX:-${N64_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/n64tools-mingw}/wine}}
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-windows-bench-XXXXXX")
# One wine server for the run, on the cores this script was given.
wineserver -p 60 </dev/null >/dev/null 2>&1 || true # one may be running already
trap 'rm -rf "$work"' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
mkdir -p "$work/linux" "$work/windows"
"$romgen" --out "$work/linux/Game.z64" --size-mib 64 --order be --seed 7 >/dev/null
cp "$work/linux/Game.z64" "$work/windows/Game.z64"

now() { date +%s.%N; }
# timed SIDE ARGS...: seconds one run of kestrin-cli takes in SIDE's folder.
timed() {
  local side=$1
  shift
  local start end
  start=$(now)
  if [ "$side" = linux ]; then
    (cd "$work/linux" && "$linux" --quiet "$@" >/dev/null)
  else
    (cd "$work/windows" && wine "$windows" --quiet "$@" </dev/null >/dev/null)
  fi
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure SIDE WHAT: the median of RUNS runs of WHAT (start, convert or zip).
measure() {
  local side=$1 what=$2 i
  for ((i = 0; i < runs; i++)); do
    case $what in
      start) timed "$side" --version ;;
      # In place and back again: every run reads and writes the whole image.
      convert) timed "$side" convert --to "$([ $((i % 2)) -eq 0 ] && echo v64 || echo z64)" --no-backup --no-rename Game.z64 ;;
      zip) rm -f "$work/$side/Game.zip"; timed "$side" zip Game.z64 ;;
    esac
  done | median
}

# Both sides in turn, so a busy moment of the machine falls on both.
declare -A figure
for what in start convert zip; do
  for side in linux windows; do
    figure[$side-$what]=$(measure "$side" "$what")
  done
done
for what in convert zip; do
  ours=$(awk -v a="${figure[windows-$what]}" -v b="${figure[windows-start]}" 'BEGIN { printf "%.6f", a - b }')
  peer=$(awk -v a="${figure[linux-$what]}" -v b="${figure[linux-start]}" 'BEGIN { printf "%.6f", a - b }')
  ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.6f", a / b }')
  bench_goal "kestrin-cli $what 64 MiB: Wine / Linux" "$ratio" 1.5 x \
    "$(printf 'Wine %.3f s, Linux %.3f s (less a start: Wine %.3f s, Linux %.3f s; median of %d)' \
      "$ours" "$peer" "${figure[windows-start]}" "${figure[linux-start]}" "$runs")"
done
