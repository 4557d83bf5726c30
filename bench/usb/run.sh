#!/usr/bin/env bash
# vandrel-cli's 64 MiB dump and write through libusb on the simulated USB bus,
# beside the same commands over the emulated FIFOs, in the same run.
# Usage: bench/usb/run.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR [ROUNDS]}"
cmake --build "$build" --target usb_bench vandrel-cli cartemu >/dev/null
"$build/bench/usb/usb_bench" "${2:-1}"
