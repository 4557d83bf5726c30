#!/usr/bin/env bash
# Installs the build and test dependencies on Debian or Ubuntu when any is missing.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config qt6-base-dev libgl1-mesa-dev libzip-dev zlib1g-dev
          libusb-1.0-0-dev googletest libgtest-dev libbenchmark-dev zip unzip python3
          xvfb xauth imagemagick libcli11-dev nlohmann-json3-dev libssl-dev libarchive-dev liblzma-dev
          libisal-dev
          p7zip-full help2man clang libclang-rt-14-dev desktop-file-utils appstream dpkg-dev file
          libsqlite3-dev libpugixml-dev mupen64plus-data)
# The simulated USB bus that the cart emulator puts the cart on (tests, demos).
packages+=(libumockdev-dev umockdev gir1.2-umockdev-1.0)
# The package check runs lintian; tools/make-screenshots.sh clicks with xdotool.
packages+=(lintian xdotool)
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
