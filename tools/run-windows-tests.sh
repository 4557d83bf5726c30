#!/usr/bin/env bash
# Builds the Windows programs and tests (tools/build-windows.sh) and runs the
# tests under Wine with ctest. One wine server is kept running for the whole run
# and the prefix's services are started first, so each test starts in a fraction
# of a second and no service holds a test's output open.
#
#   tools/run-windows-tests.sh [build-folder]     (default: build-windows)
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
# A test that cannot hold on Windows (or under Wine) skips itself and says why.
log=$build/Testing/Temporary/LastTest.log
if grep -q ': Skipped$' "$log" 2>/dev/null; then
  echo "Skipped under Wine, and why:"
  grep -A1 ': Skipped$' "$log" | grep -v -e '^--$' -e ': Skipped$' | sed 's/^/  /'
fi
exit "$status"
