#!/usr/bin/env bash
# Builds the Windows programs and tests (tools/build-windows.sh) and runs the
# tests under Wine with ctest. One wine server is kept running for the whole run
# and the prefix's services are started first, so each test starts in a fraction
# of a second and no service holds a test's output open.
#
#   tools/run-windows-tests.sh [build-folder]     (default: build-windows)
#
# Then kestrin-cli.exe's output on the sample set is compared with the Linux
# build's (tools/compare-windows-output.sh); a difference fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
bash "$root/tools/build-windows.sh" "$build"
# The prefix the build's ctest uses (cmake/mingw-w64-x86_64.cmake, from build-windows.sh).
export WINEPREFIX=${N64_WINEPREFIX:-${N64_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/n64tools-mingw}/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
# A server already running for this prefix (started by hand) is kept as it is.
wineserver -p 120 </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# The first start makes the prefix (about 15 s); later ones only start its services.
wine cmd /c exit </dev/null >/dev/null 2>&1
status=0
ctest --test-dir "$build" --output-on-failure --timeout 300 -j"$(nproc)" || status=$?
# kestrin-cli.exe against the Linux build's kestrin-cli on the sample set (the
# Linux build in N64_LINUX_BUILD, default ./build; its two programs built here).
linux=$(realpath -m "${N64_LINUX_BUILD:-$root/build}")
if [ ! -f "$linux/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$linux" -G Ninja >/dev/null
fi
cmake --build "$linux" --target kestrin-cli romgen_cli >/dev/null
bash "$root/tools/compare-windows-output.sh" "$linux" "$build" || status=1
# A test that cannot hold on Windows (or under Wine) skips itself and says why.
log=$build/Testing/Temporary/LastTest.log
if grep -q ': Skipped$' "$log" 2>/dev/null; then
  echo "Skipped under Wine, and why:"
  grep -A1 ': Skipped$' "$log" | grep -v -e '^--$' -e ': Skipped$' | sed 's/^/  /'
fi
exit "$status"
