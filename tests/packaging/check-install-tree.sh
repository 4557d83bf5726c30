#!/usr/bin/env bash
# Installs the build into a scratch root and holds the tree to the list of
# files, the launcher and metainfo validators (with the screenshots they name),
# and the command-line programs' --version: what a distribution's packaging
# checks would find, on every test run.
#   check-install-tree.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../../tools/package-checks.sh"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$1" --prefix /usr >/dev/null
[ "$(ls -A "$root")" = usr ] || { echo "installed outside the prefix: $(ls -A "$root")"; exit 1; }
(cd "$root/usr" && find . ! -type d | sed 's|^\./||') | check_file_list
validate_launchers "$root"/usr/share/applications/*.desktop
appstreamcli validate-tree --no-net --strict "$root"
check_screenshots "$root"/usr/share/metainfo/*.xml
for f in "$root"/usr/bin/*; do
  case ${f##*/} in Vandrel|Kestrin) ;; *) check_cli_version "$f" ;; esac
done
echo "install tree ok"
