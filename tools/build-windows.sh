#!/usr/bin/env bash
# Cross-builds the Qt-free programs and their tests for 64-bit Windows on Debian:
# installs mingw-w64 and Wine, builds every library the programs use from Debian's
# own source packages (each with its own build system, static) into a cache
# outside the tree keyed by the package versions, then builds the project.
# A second run on the same machine rebuilds only the project.
#
#   tools/build-windows.sh [build-folder]      (default: build-windows)
#   tools/build-windows.sh --deps-only
#
# Environment: N64_MINGW_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/n64tools-mingw),
# N64_MINGW_JOBS (default: the number of cores). The tests run in a Wine prefix
# of their own, $N64_MINGW_CACHE/wine (or N64_WINEPREFIX, for builds that must
# not share one wine server), never the user's ~/.wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps_only=0
build=$root/build-windows
for a in "$@"; do
  case $a in
    --deps-only) deps_only=1 ;;
    -*) echo "build-windows.sh: unknown option $a" >&2; exit 2 ;;
    *) build=$(realpath -m "$a") ;;
  esac
done
host=x86_64-w64-mingw32
cache=${N64_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/n64tools-mingw}
jobs=${N64_MINGW_JOBS:-$(nproc)}
toolchain=$root/cmake/mingw-w64-x86_64.cmake
mkdir -p "$cache"

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "build-windows.sh: run as root or install sudo" >&2; exit 1; }
  sudo="sudo"
fi

# --- the toolchain, Wine and the host tools the dependency builds need ---------
bash "$root/tools/setup-deps.sh" --windows

# --- source packages: a deb-src entry for the suites this machine already uses ---
. /etc/os-release
codename=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
src_list=/etc/apt/sources.list.d/n64tools-deb-src.sources
have_deb_src() {
  grep -sqE '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list \
    /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
if ! have_deb_src; then
  entries=$(
    # deb822 stanzas: each "Types: deb" stanza of this release, as deb-src.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v rel="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
        /(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|$)/ && $0 ~ ("(^|\n)Suites:[^\n]*[[:space:]]" rel "([-[:space:]]|$)") {
          sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
    done
    # One-line entries of this release, as deb822 stanzas.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk -v rel="$codename" '$1 == "deb" {
          i = 2; opts = ""
          if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
          if ($(i + 1) !~ ("^" rel "(-|$)")) next
          comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
          signed = ""
          if (match(opts, /signed-by=[^] ]*/)) signed = "Signed-By: " substr(opts, RSTART + 10, RLENGTH - 10) "\n"
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n%s\n", $i, $(i + 1), comps, signed }' "$f"
    done)
  if [ -z "$entries" ]; then
    echo "build-windows.sh: found no Debian source entry for $codename to mirror as deb-src" >&2
    exit 1
  fi
  echo "Adding $src_list"
  printf '%s\n' "$entries" | $sudo tee "$src_list" >/dev/null
  $sudo apt-get update -qq
fi

# --- the dependencies, each into its own prefix named by its Debian version ----
# The newest version apt offers, as apt-get source picks it.
source_version() {
  local best="" v
  while read -r v; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p')
  [ -n "$best" ] || { echo "build-windows.sh: no source package $1 (deb-src missing?)" >&2; exit 1; }
  echo "$best"
}
# An epoch's colon ("2:1.0.26-1") would split the pkg-config search path.
prefix_of() { local v; v=$(source_version "$1"); echo "$cache/$1-${v//:/_}"; }
# The cross pkg-config sees only our prefixes and the static link lines.
pc_dirs=()
cmake_prefixes=()

cross_cmake() {   # cross_cmake <src> <build> <prefix> [cmake args...]
  local src=$1 bld=$2 pfx=$3; shift 3
  nice -n 19 cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$pfx" -DBUILD_SHARED_LIBS=OFF \
    -DN64_MINGW_PREFIXES="$(IFS=';'; echo "${cmake_prefixes[*]}")" "$@" >"$bld.log" 2>&1
  nice -n 19 cmake --build "$bld" -j"$jobs" >>"$bld.log" 2>&1
  nice -n 19 cmake --install "$bld" >>"$bld.log" 2>&1
}
cross_configure() {   # cross_configure <src> <prefix> [configure args...]  (autotools)
  local src=$1 pfx=$2; shift 2
  (cd "$src" && nice -n 19 ./configure --host=$host --prefix="$pfx" --enable-static --disable-shared \
     CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-gcc-ar-posix RANLIB=$host-gcc-ranlib-posix \
     CFLAGS="-O2" "$@" && nice -n 19 make -j"$jobs" && nice -n 19 make install) >"$src.log" 2>&1
}
# A static Windows library's header marks its functions dllimport unless told
# otherwise; the flag goes into the .pc file so every user gets it.
pc_add_cflags() {   # pc_add_cflags <pc file> <flags>
  sed -i "s|^Cflags:\(.*\)|Cflags:\1 $2|" "$1"
}

build_dep() {   # build_dep <source package> <function that builds it in $src into $pfx>
  local pkg=$1 fn=$2 version pfx work start
  version=$(source_version "$pkg")
  pfx=$(prefix_of "$pkg")
  if [ ! -f "$pfx/.built" ]; then
    work=$cache/src/$pkg-$version
    rm -rf "$work" "$pfx"
    mkdir -p "$work"
    echo "Building $pkg $version for Windows..."
    start=$(date +%s)
    (cd "$work" && apt-get source -qq "$pkg=$version" >/dev/null 2>"$work/source.log") \
      || { echo "build-windows.sh: apt-get source $pkg=$version failed:" >&2; cat "$work/source.log" >&2; exit 1; }
    src=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)
    if ! "$fn" "$src" "$pfx"; then
      echo "build-windows.sh: building $pkg failed; its log:" >&2
      tail -n 40 "$(find "$work" -maxdepth 2 -name '*.log' -printf '%T@ %p\n' | sort -n | tail -n1 | cut -d' ' -f2-)" >&2
      exit 1
    fi
    echo "$(( $(date +%s) - start ))" >"$pfx/.build-seconds"
    touch "$pfx/.built"
    rm -rf "$work"
    echo "  $pkg: $(cat "$pfx/.build-seconds") s"
  fi
  cmake_prefixes+=("$pfx")
  for d in "$pfx"/lib/pkgconfig "$pfx"/share/pkgconfig; do [ -d "$d" ] && pc_dirs+=("$d"); done
  return 0
}

with_pkgconfig() {   # runs a command with the cross pkg-config of the prefixes built so far
  PKG_CONFIG_LIBDIR=$(IFS=:; echo "${pc_dirs[*]}") PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR= "$@"
}

b_xz() {
  cross_configure "$1" "$2" --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
    --disable-lzma-links --disable-scripts --disable-doc --disable-nls || return 1
  pc_add_cflags "$2/lib/pkgconfig/liblzma.pc" -DLZMA_API_STATIC
}
b_libisal() {
  # Its Windows assembly is built with yasm (its configure picks it for mingw);
  # the release tarball has no configure script of its own.
  (cd "$1" && nice -n 19 ./autogen.sh) >"$1.log" 2>&1 || return 1
  cross_configure "$1" "$2"
}
b_libzip() {
  # Deflate only (what the programs write and read); no encryption, no tools.
  with_pkgconfig cross_cmake "$1" "$1/build" "$2" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_OSSFUZZ=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF || return 1
  pc_add_cflags "$2/lib/pkgconfig/libzip.pc" -DZIP_STATIC
}
b_libarchive() {
  # The 7z reader only needs LZMA/LZMA2 (liblzma) and deflate (zlib); the rest is off.
  local lzma
  lzma=$(prefix_of xz-utils)
  with_pkgconfig cross_cmake "$1" "$1/build" "$2" -DENABLE_LZMA=ON -DLIBLZMA_INCLUDE_DIR="$lzma/include" \
    -DLIBLZMA_LIBRARY="$lzma/lib/liblzma.a" -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_PCRE2POSIX=OFF -DENABLE_LibGCC=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_UNZIP=OFF -DENABLE_TEST=OFF \
    -DENABLE_INSTALL=ON || return 1
  # Only the static library is wanted; the import library would be picked first.
  rm -f "$2"/lib/libarchive.dll.a "$2"/bin/libarchive.dll
  [ -f "$2/lib/libarchive.a" ] || mv "$2/lib/libarchive_static.a" "$2/lib/libarchive.a"
  pc_add_cflags "$2/lib/pkgconfig/libarchive.pc" -DLIBARCHIVE_STATIC
}
b_libusb() {
  cross_configure "$1" "$2" --disable-udev --disable-examples-build --disable-tests-build
}
b_sqlite() {
  # Its configure cannot cross-build (it takes a mingw host for Unix and runs
  # the generators it built for Windows), so its own makefile makes the
  # amalgamation with host tools and the cross compiler builds that one file.
  local src=$1 pfx=$2 log=$1.log
  mkdir -p "$src/host" "$pfx/lib/pkgconfig" "$pfx/include"
  (cd "$src/host" && nice -n 19 ../configure --disable-tcl --disable-readline --disable-editline \
     && nice -n 19 make -j"$jobs" sqlite3.c sqlite3.h) >"$log" 2>&1 || return 1
  nice -n 19 $host-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION=1 \
    -c "$src/host/sqlite3.c" -o "$src/host/sqlite3.obj" >>"$log" 2>&1 || return 1
  $host-gcc-ar-posix rcs "$pfx/lib/libsqlite3.a" "$src/host/sqlite3.obj"
  cp "$src/host/sqlite3.h" "$src/src/sqlite3ext.h" "$pfx/include/"
  local version
  version=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$src/host/sqlite3.h")
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: SQLite\nDescription: SQL database engine\nVersion: %s\nLibs: -L${libdir} -lsqlite3\nCflags: -I${includedir}\n' \
    "$pfx" "$version" >"$pfx/lib/pkgconfig/sqlite3.pc"
}
b_pugixml() {
  cross_cmake "$1" "$1/build" "$2" -DPUGIXML_BUILD_TESTS=OFF
}
b_googletest() {
  cross_cmake "$1" "$1/build" "$2" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON
}

build_dep xz-utils b_xz
build_dep libisal b_libisal
build_dep libzip b_libzip
build_dep libarchive b_libarchive
build_dep libusb-1.0 b_libusb
build_dep sqlite3 b_sqlite
build_dep pugixml b_pugixml
build_dep googletest b_googletest

# CLI11 and nlohmann-json are headers: Debian's own, seen through a prefix of
# their own so that the cross build never gets /usr/include on its search path.
headers=$cache/headers-cli11-$(dpkg-query -W -f='${Version}' libcli11-dev)-json-$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
if [ ! -d "$headers" ]; then
  mkdir -p "$headers/include" "$headers/share/cmake"
  ln -s /usr/include/CLI "$headers/include/CLI"
  ln -s /usr/include/nlohmann "$headers/include/nlohmann"
  # Copies, not links: each config finds its headers relative to where it lies.
  cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$headers/share/cmake/"
fi
cmake_prefixes+=("$headers")

echo "Dependency build times (seconds, from the cache):"
for p in "${cmake_prefixes[@]}"; do
  [ -f "$p/.build-seconds" ] && echo "  $(basename "$p"): $(cat "$p/.build-seconds")"
done
[ "$deps_only" -eq 1 ] && exit 0

# --- the Wine prefix the tests run in --------------------------------------
# Made once, before the build runs test programs to list their tests: making
# it takes a while (its services start), and no test's output should wait on it.
wineprefix=${N64_WINEPREFIX:-$cache/wine}
if [ ! -f "$wineprefix/system.reg" ]; then
  echo "Making the Wine prefix $wineprefix..."
  mkdir -p "$(dirname "$wineprefix")"
  WINEPREFIX=$wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= wineboot -i </dev/null >/dev/null 2>&1
  WINEPREFIX=$wineprefix wineserver -w
fi

# --- the project -----------------------------------------------------------
pkgconfig_wrapper=$cache/pkg-config-static
printf '#!/bin/sh\n# Static link lines: the libraries above are static.\nexec pkg-config --static "$@"\n' \
  >"$pkgconfig_wrapper"
chmod +x "$pkgconfig_wrapper"
start=$(date +%s)
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
with_pkgconfig cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DN64_MINGW_PREFIXES="$(IFS=';'; echo "${cmake_prefixes[*]}")" -DN64_WINEPREFIX="$wineprefix" \
  -DPKG_CONFIG_EXECUTABLE="$pkgconfig_wrapper" -DN64_BUILD_TESTS=ON -DN64_BUILD_BENCH=OFF "${launcher[@]}"
with_pkgconfig nice -n 10 cmake --build "$build" -j"$jobs"
echo "Project built for Windows in $(( $(date +%s) - start )) s: $build"
