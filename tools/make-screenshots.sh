#!/usr/bin/env bash
# Makes the software-centre screenshots, packaging/screenshots/vandrel.png and
# kestrin.png, from the built programs on a virtual screen at 200 % (sharp on
# the large screens software centres show them on): Kestrin listing the sample
# images with every column, Vandrel after a Detect and an SRAM dump from the
# cart emulator.
#   make-screenshots.sh [BUILD_DIR]
# Needs xvfb-run, xdotool and ImageMagick's import. Afterwards, set each
# metainfo <image>'s width and height to the new PNG's (the install tree test
# checks them).
set -euo pipefail
if [ -z "${N64_SCREENSHOT_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 2800x1600x24" env N64_SCREENSHOT_DISPLAY=1 bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
out=$PWD/packaging/screenshots
mkdir -p "$out"

# A scratch user: its home shows in Vandrel's log, so it has a plain name.
scratch=$(mktemp -d)
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/run" QT_SCALE_FACTOR=2
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

samples="$HOME/N64"
bash tools/make-samples.sh "$build" "$samples" >/dev/null
bash tools/seed-settings.sh "$XDG_CONFIG_HOME/Hollin/Kestrin.reg" "$samples"

# The first visible window of a program, once it has one.
window_of() { # PID
  local id
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "no window for $1" >&2
  return 1
}
# A click at a point of the window, in unscaled pixels of its client area.
click() { # WINDOW X Y
  xdotool mousemove --window "$1" $(($2 * 2)) $(($3 * 2)) click 1
  sleep 1
}

# Kestrin: the sample folder, some images inside archives.
"$build/kestrin/shell/Kestrin" &
pids+=($!)
kestrin=$(window_of "${pids[-1]}")
# Wide enough for every column, the catalog's Game, Status and Save Type too.
xdotool windowsize "$kestrin" 2640 1200
sleep 4
import -window "$kestrin" "$out/kestrin.png"
kill "${pids[-1]}"

# Vandrel against the emulator holding a sample image and a save.
head -c 32768 "$samples/Sample Racer.v64" >"$scratch/cart.sra"
"$build/tools/cartemu/cartemu" --rom "$samples/Sample Racer.v64" --sram "$scratch/cart.sra" >"$scratch/cartemu.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready ' "$scratch/cartemu.out" && break; sleep 0.1; done
cd "$HOME"
"$build/vandrel/window/Vandrel" &
pids+=($!)
vandrel=$(window_of "${pids[-1]}")
sleep 2
menu=$(( ($(xwininfo -id "$vandrel" | sed -n 's/.*Height: *//p') / 2) - 333 ))
click "$vandrel" 56 $((menu + 96))    # Detect
click "$vandrel" 290 $((menu + 36))   # Storage Type: SRAM
click "$vandrel" 160 $((menu + 96))   # Read
xdotool key --clearmodifiers Return   # the save dialog's proposed name
sleep 2
import -window "$vandrel" "$out/vandrel.png"
for png in "$out"/*.png; do
  echo "$png: $(file -b "$png")"
done
