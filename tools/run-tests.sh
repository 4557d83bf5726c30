#!/usr/bin/env bash
# Builds and runs the whole test suite. With --sanitize: a separate build with
# AddressSanitizer and UndefinedBehaviorSanitizer, benchmarks left out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-deps.sh
build=build
flags=(-DN64_BUILD_TESTS=ON -DN64_BUILD_BENCH=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DN64_BUILD_TESTS=ON -DN64_SANITIZE=ON -DN64_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" --timeout 600
