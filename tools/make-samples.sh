#!/usr/bin/env bash
# Writes a small folder of generated sample images (never game data):
#   make-samples.sh BUILD_DIR DIR
# Mixed byte orders, regions and names, 8 MiB each; one ZIP archive and one
# backup file. "Sample Racer.v64" (Byteswapped) is the cart emulator's image.
# Boot chips: most have right checksums, one has wrong ones (for Fix Checksums),
# one has no known chip.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR DIR" >&2
  exit 2
fi
romgen="$1/tools/romgen/romgen"
dir="$2"
if [ ! -x "$romgen" ]; then
  echo "$romgen is missing: build the project first" >&2
  exit 1
fi
mkdir -p "$dir"

gen() { # file order name id country seed [boot options]
  "$romgen" --out "$dir/$1" --size-mib 8 --order "$2" --name "$3" --id "$4" --country "$5" \
    --seed "$6" --crc1 "$((0x1000 + $6 * 7919))" --crc2 "$((0x2000 + $6 * 104729))" "${@:7}"
}

gen "Sample Racer.v64"   bs "SAMPLE RACER"   SR E 1 --chip 6102
gen "Puzzle Garden.z64"  be "PUZZLE GARDEN"  PG J 2 --chip 6103
gen "Island Quest.n64"   le "ISLAND QUEST"   IQ P 3 --chip 6105
gen "Stellar Drift.rom"  ws "STELLAR DRIFT"  SD D 4 --boot-crc 0xACC8580A
gen "Orbit Golf.z64"     bs "ORBIT GOLF"     OG U 5

# One image inside an archive: written, packed, and the loose copy removed.
gen "Harbor Lights.v64"  bs "HARBOR LIGHTS"  HL F 6 --chip 6101
rm -f "$dir/Harbor Lights.zip"
if command -v zip >/dev/null 2>&1; then
  (cd "$dir" && zip -q -6 "Harbor Lights.zip" "Harbor Lights.v64")
else
  python3 - "$dir" <<'PY'
import sys, zipfile, os
d = sys.argv[1]
with zipfile.ZipFile(os.path.join(d, "Harbor Lights.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.write(os.path.join(d, "Harbor Lights.v64"), "Harbor Lights.v64")
PY
fi
rm -f "$dir/Harbor Lights.v64"

# A backup as a reorder leaves it: the old content under the image's name plus ".bak".
gen "Island Quest.n64.bak" bs "ISLAND QUEST" IQ P 3
