#!/usr/bin/env bash
# Makes the Debian package from a finished build and prints its path:
#   make-package.sh [BUILD_DIR]
# CPack installs the build into its own staging folder, strips the programs
# and asks dpkg-shlibdeps for the library dependencies.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
[ -f "$build/CPackConfig.cmake" ] || { echo "$build is not a configured build" >&2; exit 1; }
out="$build/packages"
rm -f "$out"/*.deb
(cd "$build" && cpack --config CPackConfig.cmake -B "$out") >&2
debs=("$out"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "CPack made no single .deb in $out" >&2; exit 1
fi
echo "${debs[0]}"
