#!/usr/bin/env bash
# CI: makes the Debian package from a finished build, checks its contents and
# runs lintian on it (errors fail), installs it on this machine, starts each
# installed program from its installed path with a clean environment, checks
# that every file it mapped comes from a declared dependency, validates the
# installed launchers and metainfo, and removes it again, leaving the packages
# and the MIME database as they were.
# Needs root.   check-package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/package-checks.sh
fail() { echo "check-package: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "installs a package: run it as root"

deb=$(bash tools/make-package.sh "${1:-build}")
name=$(dpkg-deb -f "$deb" Package)
echo "== $deb"

# Contents: the listed files under /usr and nothing else; stripped programs;
# library dependencies filled in by dpkg-shlibdeps.
dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | grep -v '^\./usr/' | grep . \
  && fail "files outside /usr"
dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./usr/||' | check_file_list \
  || fail "contents differ from packaging/installed-files.txt"
dpkg-deb -c "$deb" | awk '{print $6}' | grep -E '/share/man/.*\.[1-9]$' \
  && fail "manual pages not compressed"
dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>=' || fail "no library dependencies: $(dpkg-deb -f "$deb" Depends)"
scratch=$(mktemp -d)
dpkg-deb -x "$deb" "$scratch/tree"
for f in "$scratch"/tree/usr/bin/*; do
  file -b "$f" | grep -q ', stripped' || fail "${f##*/} is not stripped"
done
appstreamcli validate-tree --no-net --strict "$scratch/tree" >/dev/null || fail "metainfo and launchers do not match"
# The changelog's latest entry is this version, or the package tells the wrong history.
logged=$(gzip -dc "$scratch/tree/usr/share/doc/$name/changelog.Debian.gz" | sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p')
[ "$logged" = "$(dpkg-deb -f "$deb" Version)" ] || fail "changelog.Debian.gz starts at ${logged:-nothing}, not $(dpkg-deb -f "$deb" Version)"

# Debian's own checks of a package: an error fails, warnings and notes are shown.
echo "== lintian"
lintian --fail-on error --display-info "$deb" || fail "lintian found errors"

# What must be the same after removal.
packages() { dpkg-query -W -f='${binary:Package} ${Version} ${db:Status-Abbrev}\n' | sort; }
status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null || true)
case $status in ''|un*) ;; *) fail "$name is on this machine already ($status); remove it first" ;; esac
packages_before=$(packages)
mime_before=$(md5sum /usr/share/mime/mime.cache 2>/dev/null || true)

# Packages that apt-get install -f brought in for ours go again.
purge_added() {
  local added
  mapfile -t added < <(comm -13 <(awk '{print $1}' <<<"$packages_before") <(packages | awk '{print $1}'))
  [ ${#added[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${added[@]}"
}

# A program under test is stopped, and goes if it ignores the polite request.
running=""
stop_program() {
  [ -n "$running" ] || return 0
  kill "$running" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$running" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$running" 2>/dev/null || true
  wait "$running" 2>/dev/null || true
  running=""
}

installed=0
cleanup() {
  stop_program
  if [ $installed -eq 1 ]; then
    dpkg --purge "$name" >/dev/null || true
    purge_added >/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

installed=1
if ! dpkg -i "$deb"; then
  echo "== installing missing dependencies"
  DEBIAN_FRONTEND=noninteractive apt-get install -f -y -qq --no-install-recommends
fi
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$name")" = "ii " ] || fail "$name did not install"

# Every file under /usr that a running program maps (libraries, the platform
# plugin, fonts, locale data) must belong to the package or to what it depends
# on, so a clean machine that installs the dependencies has it. Caches under
# /var are built on the machine and belong to no package.
closure=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
            --no-breaks --no-replaces --no-enhances "$name" | grep -v '^ ' | sort -u)
check_mapped_files() { # PROGRAM PID
  local libs owned lib owners o ok
  libs=$(awk '$6 ~ /^\/usr\// {print $6}' "/proc/$2/maps" | sort -u)
  # One dpkg query for all (each scans the whole database). dpkg may know a
  # library under /lib, which the merged /usr shows as /usr/lib.
  owned=$(while read -r lib; do printf '%s\n%s\n' "$lib" "${lib#/usr}"; done <<<"$libs" \
          | xargs -d '\n' dpkg -S 2>/dev/null | grep -v '^diversion' || true)
  while read -r lib; do
    owners=$(awk -F': ' -v a="$lib" -v b="${lib#/usr}" '$2 == a || $2 == b {print $1}' <<<"$owned" \
             | tr ',' '\n' | sed 's/^ *//; s/:.*//')
    ok=0
    for o in $owners; do grep -q -x -F "$o" <<<"$closure" && ok=1; done
    [ $ok -eq 1 ] || fail "$1 mapped $lib, which no declared dependency provides (${owners:-no package})"
  done <<<"$libs"
  echo "$1: $(wc -l <<<"$libs") mapped files ($(grep -c '\.so' <<<"$libs") shared objects), all from $name or its dependencies"
}

# Each program from its installed path, offscreen, with nothing of this shell's
# environment (no build paths, no plugin paths) and a scratch home.
mkdir -m 700 "$scratch/run"
clean_env=(env -i PATH=/usr/bin:/bin HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config"
           XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache"
           XDG_RUNTIME_DIR="$scratch/run" QT_QPA_PLATFORM=offscreen)
for program in Vandrel Kestrin; do
  path=$(dpkg -L "$name" | grep -x "/usr/bin/$program") || fail "$program is not in the package"
  "${clean_env[@]}" "$path" >"$scratch/$program.log" 2>&1 &
  running=$!
  sleep 4
  if ! kill -0 "$running" 2>/dev/null; then
    rc=0; wait "$running" || rc=$?
    running=""
    fail "$program ended within 4 s (status $rc): $(cat "$scratch/$program.log")"
  fi
  check_mapped_files "$program" "$running"
  stop_program
  echo "$program ran from $path for 4 s"
done
for path in $(dpkg -L "$name" | grep '^/usr/bin/'); do
  case ${path##*/} in Vandrel|Kestrin) ;; *) check_cli_version "$path" || fail "${path##*/}" ;; esac
done

# Installed launchers and metainfo as a software centre reads them; the N64
# type's fourth byte order in the rebuilt MIME database (the trigger ran).
mapfile -t launchers < <(dpkg -L "$name" | grep '^/usr/share/applications/.*\.desktop$')
mapfile -t metainfo < <(dpkg -L "$name" | grep '^/usr/share/metainfo/.*\.xml$')
validate_launchers "${launchers[@]}" || fail "launchers"
appstreamcli validate --no-net --strict "${metainfo[@]}" || fail "metainfo"
LC_ALL=C grep -q -a -F $'\x12\x40\x80\x37' /usr/share/mime/magic || fail "MIME database lacks the N64 magic"

# Removal leaves nothing behind.
mapfile -t files < <(dpkg -L "$name" | while read -r f; do [ -d "$f" ] || echo "$f"; done)
dpkg --purge "$name"
installed=0
for f in "${files[@]}"; do [ ! -e "$f" ] || fail "$f is still there"; done
purge_added
[ "$(packages)" = "$packages_before" ] || fail "the installed packages differ from before"
[ "$(md5sum /usr/share/mime/mime.cache 2>/dev/null || true)" = "$mime_before" ] || fail "the MIME database differs from before"
echo "== $name installs, runs and removes cleanly"
