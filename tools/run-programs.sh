#!/usr/bin/env bash
# Builds both programs and starts them. Users without sample data get a folder
# of generated images; users without the cart hardware get the cart emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash tools/build-programs.sh

data="${XDG_DATA_HOME:-$HOME/.local/share}/n64tools"
samples="$data/samples"
if [ ! -d "$samples" ]; then
  mkdir -p "$samples"
  bash tools/make-samples.sh "$root/build" "$samples"
  echo "Sample images written to $samples"
fi

# Kestrin starts in the sample folder the first time (no settings stored yet).
settings="${XDG_CONFIG_HOME:-$HOME/.config}/Hollin/Kestrin.reg"
if [ ! -f "$settings" ]; then
  bash tools/seed-settings.sh "$settings" "$samples"
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# With umockdev the cart sits on a simulated USB bus and Vandrel runs under it,
# so it reaches the cart through libusb as it would a real one; otherwise the
# emulator serves its FIFOs.
on_bus=()
if [ -x build/tools/cartemu/cartemu ] && [ -x build/vandrel/window/Vandrel ] \
   && ! build/tools/cartemu/cartemu --help | grep -q 'built without umockdev' \
   && ldconfig -p 2>/dev/null | grep -q libumockdev-preload.so.0; then
  on_bus=(build/tools/cartemu/cartemu --usb --rom "$samples/Sample Racer.v64" --)
elif [ -x build/tools/cartemu/cartemu ]; then
  build/tools/cartemu/cartemu --rom "$samples/Sample Racer.v64" &
  pids+=($!)
fi
if [ -x build/vandrel/window/Vandrel ]; then
  "${on_bus[@]}" build/vandrel/window/Vandrel &
  pids+=($!)
fi
if [ -x build/kestrin/shell/Kestrin ]; then
  build/kestrin/shell/Kestrin
else
  echo "Kestrin is not built yet; the sample images:"; ls -l "$samples"
fi
[ -x build/vandrel/window/Vandrel ] && wait "${pids[-1]}" || true
