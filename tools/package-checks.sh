# Checks shared by the install tree test and the package check; sourced.
# Each prints what is wrong and returns non-zero.

n64_src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Files the install must place: packaging/installed-files.txt, without comments.
expected_files() {
  grep -v -e '^#' -e '^$' "$n64_src/packaging/installed-files.txt"
}

# PREFIX holds every expected file, and every command-line program in its bin/
# (anything but the two windowed programs) has its manual page.
check_prefix() {
  local prefix=$1 bad=0 f name
  while read -r f; do
    [ -f "$prefix/$f" ] || { echo "not installed: $f"; bad=1; }
  done < <(expected_files)
  for f in "$prefix"/bin/*; do
    name=${f##*/}
    case $name in Vandrel|Kestrin) continue ;; esac
    ls "$prefix/share/man/man1/$name.1"* >/dev/null 2>&1 || { echo "no manual page for $name"; bad=1; }
  done
  return $bad
}

# desktop-file-validate fails only on errors; a warning or hint is a fault here too.
validate_launchers() {
  local f out bad=0
  for f in "$@"; do
    out=$(desktop-file-validate "$f" 2>&1) && [ -z "$out" ] || { echo "$f: ${out:-invalid}"; bad=1; }
  done
  return $bad
}

# A command-line program answers --version with a line and success.
check_cli_version() {
  local out
  out=$(timeout 20 "$1" --version 2>&1) && [ -n "$out" ] || { echo "$1 --version failed: $out"; return 1; }
  echo "$1 --version: $out"
}
