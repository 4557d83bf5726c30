# shellcheck shell=bash
# Checks shared by the install tree test and the package check; sourced.
# Each prints what is wrong and returns non-zero.

n64_src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Files the install must place: packaging/installed-files.txt, without comments.
expected_files() {
  grep -v -e '^#' -e '^$' "$n64_src/packaging/installed-files.txt"
}

# Stdin: every installed file, relative to the prefix. All expected files are
# there; nothing else is, but the command-line programs (bin/, not the two
# windowed programs), each with its manual page.
check_file_list() {
  local files f name bad=0
  files=$(cat)
  while read -r f; do
    grep -q -x -F "$f" <<<"$files" || { echo "not installed: $f"; bad=1; }
  done < <(expected_files)
  while read -r f; do
    case $f in
      bin/Vandrel|bin/Kestrin|share/man/man1/*) ;;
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
