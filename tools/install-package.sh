#!/usr/bin/env bash
# Builds both programs, makes the Debian package and installs it with apt, which
# brings in its dependencies. Remove it with: sudo apt-get remove n64tools
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build-programs.sh
deb=$(bash tools/make-package.sh build)
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "Run as root or install sudo" >&2; exit 1; }
  sudo="sudo"
fi
# make-package.sh prints an absolute path, which apt takes as a local file.
$sudo apt-get install -y "$deb"
echo "Installed $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version): start Vandrel or Kestrin from the menu."
