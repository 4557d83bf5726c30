#!/usr/bin/env bash
# Writes a first settings store for Kestrin with RomsDir set and every other
# value at its default:   seed-settings.sh FILE ROMSDIR
# Leaves an existing FILE alone.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 FILE ROMSDIR" >&2
  exit 2
fi
file="$1"
romsdir="$2"
[ -e "$file" ] && exit 0
if [ "$(printf '%s' "$romsdir" | wc -c)" -gt 260 ]; then
  echo "$romsdir: longer than the 260 bytes the store keeps" >&2
  exit 1
fi

# Every text value is stored as its exact, zero-padded bytes in hex.
hexfield() { # text size
  local hex pad
  hex=$(printf '%s' "$1" | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
  pad=$(( $2 - $(printf '%s' "$1" | wc -c) ))
  for ((i = 0; i < pad; i++)); do hex+=" 00"; done
  echo "$hex" | sed 's/^ //; s/ /,/g'
}
value() { printf '"%s"=hex(1):%s\r\n' "$1" "$(hexfield "$2" "$3")"; }
dword() { printf '"%s"=dword:%08x\r\n' "$1" "$2"; }

mkdir -p "$(dirname "$file")"
tmp=$(mktemp "$(dirname "$file")/.Kestrin.reg.XXXXXX")
trap 'rm -f "$tmp"' EXIT
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Hollin\\Kestrin]\r\n'
  value RomsDir "$romsdir" 261
  dword ViewSubdirectories 0
  dword CreateBackups 1
  dword ViewBackups 0
  dword RenameExts 1
  value ExtByteswapped v64 16
  value ExtBigEndian z64 16
  value ExtLittleEndian n64 16
  value ExtWordswapped "" 16
  value ExtBackup bak 16
  printf '\r\n'
} > "$tmp"
# Never replace a store that appeared meanwhile.
ln "$tmp" "$file" 2>/dev/null || true
