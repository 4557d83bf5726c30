#!/usr/bin/env bash
# Installs what is missing and builds both programs (no tests, no benchmarks)
# in build/: what running and installing them needs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-deps.sh
cmake -S . -B build -G Ninja -DN64_BUILD_TESTS=OFF -DN64_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)"
