#!/usr/bin/env bash
# Installs the build into a temporary prefix other than the configured one,
# checks the installed files, moves the whole tree elsewhere, and builds and
# runs a consumer program against it (consumer/consumer_check.sh).
#
#   install_check.sh BUILD_DIR SOURCE_DIR LIBDIR CXX "CXXFLAGS"
# LIBDIR is the library folder below the prefix (lib/<triplet> on Debian).
set -euo pipefail
build=$1 source=$2 libdir=$3 cxx=$4 cxxflags=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/dunor-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=consumer/consumer_check.sh
source "$source/tests/install/consumer/consumer_check.sh"

cmake --install "$build" --prefix "$work/first" >/dev/null
expected=(
  bin/dunor_refresh
  share/man/man1/dunor_refresh.1.gz
  lib/systemd/system/dunor-refresh@.service
  lib/systemd/system/dunor-refresh@.timer
  share/doc/dunor-refresh/copyright
  share/doc/dunor-refresh/changelog.Debian.gz
  "$libdir/libdunor.a"
  include/dunor/dunor.h
  include/dunor/support/sha256.h
  include/dunor/bch/code.h
  "$libdir/cmake/dunor/dunor-config.cmake"
  "$libdir/cmake/dunor/dunor-config-version.cmake"
  "$libdir/pkgconfig/dunor.pc"
  share/doc/libdunor-dev/copyright
  share/doc/libdunor-dev/changelog.Debian.gz
)
for f in "${expected[@]}"; do
  [ -f "$work/first/$f" ] || fail "not installed: $f"
done
# Every header dunor.h includes is there, at its path below include/dunor.
for h in $(sed -n 's/^#include "\(.*\)"/\1/p' "$work/first/include/dunor/dunor.h"); do
  [ -f "$work/first/include/dunor/$h" ] || fail "header not installed: $h"
done
# The man page as man reads it.
zcat "$work/first/share/man/man1/dunor_refresh.1.gz" | cmp -s - "$source/doc/dunor_refresh.1" \
  || fail "the installed man page is not doc/dunor_refresh.1"
grep -qx "ExecStart=$work/first/bin/dunor_refresh --idle --older-than=25 --quiet --metrics=%S/dunor-refresh/%i.prom -- %f" \
  "$work/first/lib/systemd/system/dunor-refresh@.service" || fail "ExecStart does not name the installed tool"

# Relocatable: the tree works from wherever it is moved to.
mv "$work/first" "$work/moved"
prefix=$work/moved
[ "$("$prefix/bin/dunor_refresh" --version)" = \
  "dunor_refresh $(sed -n 's/^Version: //p' "$prefix/$libdir/pkgconfig/dunor.pc")" ] \
  || fail "installed tool's --version"
consumer_check "$prefix" "$libdir" "$work/consumer" "$source" "$cxx" "$cxxflags"
echo "install check passed"
