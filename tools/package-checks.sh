# shellcheck shell=bash
# Checks shared by the install tree test and the package check; sourced.
# Each prints what is wrong and returns non-zero.

n64_src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Files the install must place: packaging/installed-files.txt, without comments.
expected_files() {
  grep -v -e '^#' -e '^$' "$n64_src/packaging/installed-files.txt"
}

# Stdin: every installed file, relative to the prefix. All expected files are
# there; nothing else is, but the command-line programs (bin/). Every program,
# the two windowed ones too, has its manual page.
check_file_list() {
  local files f name bad=0
  files=$(cat)
  while read -r f; do
    grep -q -x -F "$f" <<<"$files" || { echo "not installed: $f"; bad=1; }
  done < <(expected_files)
  while read -r f; do
    case $f in
      share/man/man1/*) ;;
      bin/*) name=${f#bin/}
             grep -q -e "^share/man/man1/$name\.1\(\.gz\)\?$" <<<"$files" || { echo "no manual page for $name"; bad=1; } ;;
      *) grep -q -x -F "$f" < <(expected_files) || { echo "installed but not listed: $f"; bad=1; } ;;
    esac
  done <<<"$files"
  return $bad
}

# desktop-file-validate fails only on errors; a warning or hint is a fault here too.
validate_launchers() {
  local f out bad=0
  for f in "$@"; do
    if ! out=$(desktop-file-validate "$f" 2>&1) || [ -n "$out" ]; then
      echo "$f: ${out:-invalid}"; bad=1
    fi
  done
  return $bad
}

# A command-line program answers --version with a line and success.
check_cli_version() {
  local out
  if ! out=$(timeout 20 "$1" --version 2>&1) || [ -z "$out" ]; then
    echo "$1 --version failed: $out"; return 1
  fi
  echo "$1 --version: $out"
}

# Screenshots are published beside the homepage: each metainfo <image> is
# <homepage>/screenshots/NAME, and packaging/screenshots/NAME is that PNG at the
# size the tag declares.
check_screenshots() {
  local f home image width height url name size bad=0
  for f in "$@"; do
    home=$(sed -n 's|.*<url type="homepage">\([^<]*\)</url>.*|\1|p' "$f")
    [ -n "$home" ] || { echo "$f: no homepage"; bad=1; continue; }
    grep -q '<image' "$f" || { echo "$f: no screenshot"; bad=1; continue; }
    while read -r image; do
      width=$(sed -n 's|.* width="\([0-9]*\)".*|\1|p' <<<"$image")
      height=$(sed -n 's|.* height="\([0-9]*\)".*|\1|p' <<<"$image")
      url=$(sed 's|<image[^>]*>\([^<]*\)</image>|\1|' <<<"$image")
      name=${url#"$home/screenshots/"}
      if [ "$name" = "$url" ] || [[ $name = */* ]]; then
        echo "$f: $url is not under $home/screenshots/"; bad=1; continue
      fi
      size=$(file -b "$n64_src/packaging/screenshots/$name" 2>/dev/null | sed -n 's/^PNG image data, \([0-9]*\) x \([0-9]*\),.*/\1x\2/p')
      [ "$size" = "${width}x${height}" ] || { echo "$f: packaging/screenshots/$name is ${size:-no PNG}, not ${width}x${height}"; bad=1; }
    done < <(grep -o '<image[^>]*>[^<]*</image>' "$f")
  done
  return $bad
}
