#!/usr/bin/env bash
# vandrel-cli's 64 MiB dump and write through libusb on the simulated USB bus,
# beside a bare libusb loop of the same transfers on the same bus, in the same run.
# Usage: bench/usb/run.sh BUILD_DIR [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
build="${1:?usage: run.sh BUILD_DIR [ROUNDS]}"
cmake --build "$build" --target usb_bench usb_bare_loop vandrel-cli cartemu >/dev/null
bench_run "$build/bench/usb/usb_bench" "${2:-1}"
