#!/usr/bin/env bash
# Installs the build and test dependencies on Debian or Ubuntu when any is missing.
#   --windows: the cross build's instead (tools/build-windows.sh): mingw-w64 with
#   the posix thread model, Wine for the tests, zlib for mingw, the headers-only
#   libraries, and what building Debian's source packages takes (dpkg-dev for
#   apt-get source, tcl for SQLite's generators, yasm and the autotools for ISA-L).
set -euo pipefail
if [ "${1:-}" = --windows ]; then
  packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
            libz-mingw-w64-dev wine wine64 dpkg-dev cmake ninja-build pkg-config make tcl
            libcli11-dev nlohmann-json3-dev yasm autoconf automake libtool)
else
packages=(g++ cmake ninja-build pkg-config qt6-base-dev libgl1-mesa-dev libzip-dev zlib1g-dev
          libusb-1.0-0-dev googletest libgtest-dev libbenchmark-dev zip unzip python3
          xvfb xauth imagemagick libcli11-dev nlohmann-json3-dev libssl-dev libarchive-dev liblzma-dev
          libisal-dev liburing-dev
          p7zip-full help2man clang libclang-rt-14-dev desktop-file-utils appstream dpkg-dev file
          libsqlite3-dev libpugixml-dev mupen64plus-data)
# The simulated USB bus that the cart emulator puts the cart on (tests, demos).
packages+=(libumockdev-dev umockdev gir1.2-umockdev-1.0)
# ROM patch tests and benchmarks make VCDIFF patches with xdelta3.
packages+=(xdelta3)
# The package check runs lintian; tools/make-screenshots.sh clicks with xdotool.
packages+=(lintian xdotool)
# xmllint checks that every fixdat the tests write is well-formed XML.
packages+=(libxml2-utils)
# The conversion's durability test reads the order of its syncs with strace.
packages+=(strace)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
  echo "Please install these packages with your system's package manager: ${missing[*]}" >&2
  exit 1
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "Run as root or install sudo; missing: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
