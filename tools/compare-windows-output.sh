#!/usr/bin/env bash
# kestrin-cli.exe under Wine against the Linux kestrin-cli on the sample set
# (tools/make-samples.sh): list, info, verify, convert, zip and unzip, as text
# and --json, each with its exit code, stdout and stderr. Both run on copies
# of the same files, in the same order; the folder prefix and the separators
# are made alike, nothing else. Exits 1 on any difference and shows it.
#
#   tools/compare-windows-output.sh LINUX_BUILD WINDOWS_BUILD
#
# Wine runs in $WINEPREFIX (run-windows-tests.sh sets it); its settings key
# and its cache folder are cleared first, as the Linux side starts with an
# empty settings folder and cache.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 LINUX_BUILD WINDOWS_BUILD" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
linux=$(realpath "$1")/kestrin/cli/kestrin-cli
windows=$(realpath "$2")/kestrin/cli/kestrin-cli.exe
for program in "$linux" "$windows"; do
  if [ ! -f "$program" ]; then
    echo "$program is missing: build it first" >&2
    exit 1
  fi
done
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-compare-XXXXXX")
# Kept when they differ, for a closer look.
trap 'if [ "${same:-no}" = yes ]; then rm -rf "$work"; else echo "the runs are kept in $work" >&2; fi' EXIT
bash "$root/tools/make-samples.sh" "$(realpath "$1")" "$work/samples" >/dev/null

# A catalog of two of the samples (one inside the ZIP archive, in another byte
# order) and one game no sample is, so verify has Verified, Unknown and
# missing games to tell.
python3 - "$work/samples" "$work/samples.dat" <<'PY'
import hashlib, os, sys, zipfile, zlib
folder, out = sys.argv[1], sys.argv[2]
def rom(name, data):
    return ('    <rom name="%s" size="%d" crc="%08x" md5="%s" sha1="%s"/>\n'
            % (name, len(data), zlib.crc32(data), hashlib.md5(data).hexdigest(), hashlib.sha1(data).hexdigest()))
with open(os.path.join(folder, "Puzzle Garden.z64"), "rb") as f:
    puzzle = f.read()
with zipfile.ZipFile(os.path.join(folder, "Harbor Lights.zip")) as z:
    swapped = z.read("Harbor Lights.v64")  # Byteswapped; catalogs list the Big Endian bytes
    harbor = bytearray(len(swapped))
    harbor[0::2], harbor[1::2] = swapped[1::2], swapped[0::2]
    harbor = bytes(harbor)
with open(out, "w") as f:
    f.write('<?xml version="1.0"?>\n<datafile>\n  <header><name>Samples</name><version>1</version></header>\n')
    f.write('  <game name="Puzzle Garden (Japan)">\n' + rom("Puzzle Garden.z64", puzzle) + '  </game>\n')
    f.write('  <game name="Harbor Lights (France)">\n' + rom("Harbor Lights.v64", harbor) + '  </game>\n')
    f.write('  <game name="Absent Game (Europe)">\n    <rom name="Absent Game.z64" size="8388608" crc="12345678"/>\n  </game>\n')
    f.write('</datafile>\n')
PY
cp -a "$work/samples" "$work/linux"
cp -a "$work/samples" "$work/windows"
mkdir -p "$work/out/linux" "$work/out/windows" "$work/config" "$work/cache" "$work/nodata"

# The Windows side's store and cache, as a first start finds them.
wine reg delete 'HKCU\Software\Hollin\Kestrin' /f >/dev/null 2>&1 || true
cache=$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
rm -rf "$(winepath -u "$cache" 2>/dev/null)/Hollin"

step=0
# run NAME ARGS...: the same command on both sides, its results in out/<side>/NAME.
run() {
  local name=$1
  shift
  step=$((step + 1))
  local tag
  tag=$(printf '%02d-%s' "$step" "$name")
  local status=0
  (cd "$work/linux" && XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_DIRS="$work/nodata" \
    "$linux" "$@" >"$work/out/linux/$tag.out" 2>"$work/out/linux/$tag.err") || status=$?
  echo "exit $status" >"$work/out/linux/$tag.code"
  status=0
  (cd "$work/windows" && wine "$windows" "$@" </dev/null >"$work/out/windows/$tag.out" 2>"$work/out/windows/$tag.err") \
    || status=$?
  echo "exit $status" >"$work/out/windows/$tag.code"
}

images=("Harbor Lights.zip" "Island Quest.n64" "Orbit Golf.z64" "Puzzle Garden.z64" "Sample Racer.v64" "Stellar Drift.rom")
run list list .
run list-json list . --json
run list-backups list . --backups --json
run info info "${images[@]}" --dat ../samples.dat
run info-json info "${images[@]}" --dat ../samples.dat --json
run verify verify . --dat ../samples.dat --missing
run verify-json verify . --dat ../samples.dat --json
run convert convert --to z64 "Sample Racer.v64" "Island Quest.n64" "Stellar Drift.rom"
run convert-archive convert --to n64 "Harbor Lights.zip" --no-backup
run convert-again convert --to z64 "Sample Racer.v64"
run list-converted list . --backups --json
run zip zip "Puzzle Garden.z64" "Orbit Golf.z64"
run zip-max zip --level max "Sample Racer.v64"
run list-zipped list . --json
run unzip unzip "Harbor Lights.zip" "Puzzle Garden.zip"
run list-unzipped list . --backups --json
run verify-after verify . --dat ../samples.dat --json
run missing info "No Such.z64"
# What the folders hold at the end: every file byte for byte, a ZIP archive
# by its entries (name, method, CRC-32, sizes and data), as the Unix mode it
# records is the system's own (0666 for a file Windows may write) and a
# rewritten entry's time is when each side ran.
for side in linux windows; do
  python3 - "$work/$side" >"$work/out/$side/zz-files" <<'PY'
import hashlib, os, sys, zipfile
folder = sys.argv[1]
for name in sorted(os.listdir(folder)):
    path = os.path.join(folder, name)
    if name.lower().endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            for i in z.infolist():
                print(name, i.filename, i.compress_type, "%08x" % i.CRC, i.compress_size, i.file_size,
                      hashlib.sha1(z.read(i)).hexdigest())
    else:
        with open(path, "rb") as f:
            print(name, hashlib.sha1(f.read()).hexdigest())
PY
done

# Paths alike: each side's folder becomes <samples>, "\" (and JSON's "\\")
# becomes "/", and Windows' drive letter for the Unix root goes.
python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
for side in ("linux", "windows"):
    folder = os.path.join(work, side)
    prefixes = [folder, "Z:" + folder.replace("/", "\\"), "Z:" + folder]
    out = os.path.join(work, "out", side)
    for name in os.listdir(out):
        path = os.path.join(out, name)
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "surrogateescape")
        for prefix in prefixes:
            text = text.replace(prefix.replace("\\", "\\\\"), "<samples>").replace(prefix, "<samples>")
        text = text.replace("\\\\", "/").replace("\\", "/")
        with open(path, "wb") as f:
            f.write(text.encode("utf-8", "surrogateescape"))
PY

if diff -ru "$work/out/linux" "$work/out/windows"; then
  same=yes
  echo "kestrin-cli.exe under Wine printed what kestrin-cli printed: $step commands, stdout, stderr and exit codes"
  exit 0
fi
echo "kestrin-cli.exe under Wine differs from kestrin-cli (above: - Linux, + Windows)" >&2
exit 1
