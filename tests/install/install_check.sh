#!/usr/bin/env bash
# Installs the build into a temporary prefix other than the configured one,
# checks the installed files, moves the whole tree elsewhere, and builds and
# runs a consumer program against it twice: through find_package(dunor) and
# through pkg-config. Then the Debian package must hold the same files.
#
#   install_check.sh BUILD_DIR SOURCE_DIR CXX "CXXFLAGS"
set -euo pipefail
build=$1 source=$2 cxx=$3 cxxflags=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/dunor-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/first" >/dev/null
expected=(
  bin/dunor_refresh
  share/man/man1/dunor_refresh.1
  lib/libdunor.a
  include/dunor/dunor.h
  include/dunor/support/sha256.h
  include/dunor/bch/code.h
  lib/cmake/dunor/dunor-config.cmake
  lib/cmake/dunor/dunor-config-version.cmake
  lib/pkgconfig/dunor.pc
  lib/systemd/system/dunor-refresh@.service
  lib/systemd/system/dunor-refresh@.timer
)
for f in "${expected[@]}"; do
  [ -f "$work/first/$f" ] || fail "not installed: $f"
done
# Every header dunor.h includes is there, at its path below include/dunor.
for h in $(sed -n 's/^#include "\(.*\)"/\1/p' "$work/first/include/dunor/dunor.h"); do
  [ -f "$work/first/include/dunor/$h" ] || fail "header not installed: $h"
done
grep -qx "ExecStart=$work/first/bin/dunor_refresh --idle --older-than=25 -- %f" \
  "$work/first/lib/systemd/system/dunor-refresh@.service" || fail "ExecStart does not name the installed tool"

# Relocatable: the tree works from wherever it is moved to.
mv "$work/first" "$work/moved"
prefix=$work/moved
want=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
[ "$("$prefix/bin/dunor_refresh" --version)" = "dunor_refresh $(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/dunor.pc")" ] \
  || fail "installed tool's --version"

# The consumer's project is written here: a CMakeLists.txt below tests/
# would be taken into the main build.
mkdir "$work/consumer"
cp "$source/tests/install/consumer/consumer.cc" "$work/consumer/"
cat > "$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(dunor_consumer LANGUAGES CXX)
find_package(dunor 0.1 REQUIRED)
add_executable(consumer consumer.cc)
target_link_libraries(consumer PRIVATE dunor::dunor)
CMAKE
cmake -S "$work/consumer" -B "$work/by-cmake" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/by-cmake" >/dev/null
[ "$("$work/by-cmake/consumer")" = "$want" ] || fail "consumer built through find_package"

# shellcheck disable=SC2046,SC2086
"$cxx" $cxxflags -o "$work/by-pkg-config" "$source/tests/install/consumer/consumer.cc" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs dunor)
[ "$("$work/by-pkg-config")" = "$want" ] || fail "consumer built through pkg-config"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=includedir dunor | grep "^$prefix/" >/dev/null \
  || fail "pkg-config paths are not relative to the moved tree"

# The Debian package: the same files below /usr.
if command -v dpkg-deb >/dev/null 2>&1; then
  (cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
  deb=$(ls "$work"/deb/*.deb)
  (cd "$prefix" && find . -type f | sed 's|^\./|./usr/|' | sort) > "$work/installed.txt"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort > "$work/packaged.txt"
  diff "$work/installed.txt" "$work/packaged.txt" || fail "the package's files differ from the install's"
  # grep reads to the end (no -q): under pipefail a writer cut off early fails the pipe.
  dpkg-deb -I "$deb" | grep "Package: dunor" >/dev/null || fail "package name"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/dunor-refresh@.service \
    | grep -x "ExecStart=/usr/bin/dunor_refresh --idle --older-than=25 -- %f" >/dev/null || fail "the package's ExecStart"
else
  echo "dpkg-deb not found: package not built"
fi
echo "install check passed"
