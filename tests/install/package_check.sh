#!/usr/bin/env bash
# The Debian packages (cpack -G DEB) as Debian and their users meet them:
# - two packages, dunor-refresh (the tool, its units, its man page) and
#   libdunor-dev (the library's development files, in the multiarch
#   folder), together holding the files of an install, below /usr;
# - the tool and the archive stripped, the man page and changelog
#   compressed, a machine-readable copyright file, the service naming
#   /usr/bin/dunor_refresh;
# - the consumer program builds against the packages unpacked into a
#   temporary root (dpkg -x), so the machine itself is not changed;
# - lintian finds nothing (with STRICT=1, not even information tags).
# Exits 77 (skipped) where cpack or dpkg-deb is missing, and after the
# other checks where lintian is.
#
#   package_check.sh BUILD_DIR SOURCE_DIR LIBDIR CXX "CXXFLAGS" STRICT
set -euo pipefail
build=$1 source=$2 libdir=$3 cxx=$4 cxxflags=${5:-} strict=${6:-0}
for program in cpack dpkg-deb; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "skipped: $program is not installed"
    exit 77
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/dunor-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=consumer/consumer_check.sh
source "$source/tests/install/consumer/consumer_check.sh"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
mapfile -t debs < <(cd "$work/deb" && ls -- *.deb)
version=$(sed -n '1s/^dunor (\([^)]*\)).*/\1/p' "$source/packaging/debian/changelog")
arch=$(dpkg --print-architecture)
tool=$work/deb/dunor-refresh_${version}_$arch.deb
dev=$work/deb/libdunor-dev_${version}_$arch.deb
[ "${debs[*]}" = "dunor-refresh_${version}_$arch.deb libdunor-dev_${version}_$arch.deb" ] \
  || fail "packages built: ${debs[*]}"

# The two packages hold an install's files, each package its own.
cmake --install "$build" --prefix "$work/installed" >/dev/null
(cd "$work/installed" && find . -type f | sed 's|^\./|./usr/|' | sort) > "$work/installed.txt"
listing() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
listing "$tool" > "$work/tool.txt"
listing "$dev" > "$work/dev.txt"
sort "$work/tool.txt" "$work/dev.txt" | diff "$work/installed.txt" - \
  || fail "the packages' files differ from the install's"
dev_places="^\./usr/(include/dunor/|$libdir/|share/doc/libdunor-dev/|share/lintian/overrides/libdunor-dev$)"
outside=$(grep -Ev "$dev_places" "$work/dev.txt" || true)
[ -z "$outside" ] || fail "libdunor-dev holds files outside its places: $outside"
inside=$(grep -E "$dev_places|/dunor\.pc$|\.a$|\.h$" "$work/tool.txt" || true)
[ -z "$inside" ] || fail "dunor-refresh holds development files: $inside"
for f in ./usr/bin/dunor_refresh ./usr/share/man/man1/dunor_refresh.1.gz \
         ./usr/lib/systemd/system/dunor-refresh@.service ./usr/lib/systemd/system/dunor-refresh@.timer \
         ./usr/share/doc/dunor-refresh/copyright ./usr/share/doc/dunor-refresh/changelog.Debian.gz; do
  grep -qx "$f" "$work/tool.txt" || fail "dunor-refresh lacks $f"
done
for f in "./usr/$libdir/libdunor.a" "./usr/$libdir/pkgconfig/dunor.pc" \
         "./usr/$libdir/cmake/dunor/dunor-config.cmake" ./usr/include/dunor/dunor.h \
         ./usr/share/doc/libdunor-dev/copyright ./usr/share/doc/libdunor-dev/changelog.Debian.gz; do
  grep -qx "$f" "$work/dev.txt" || fail "libdunor-dev lacks $f"
done

# The control fields that name what the packages are.
field() { dpkg-deb -f "$1" "$2"; }
maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$source/packaging/debian/changelog" | head -n 1)
for deb in "$tool" "$dev"; do
  [ "$(field "$deb" Maintainer)" = "$maintainer" ] || fail "${deb##*/}: Maintainer $(field "$deb" Maintainer)"
  [ "$(field "$deb" Version)" = "$version" ] || fail "${deb##*/}: Version $(field "$deb" Version)"
done
[ "$(field "$dev" Section)" = libdevel ] || fail "libdunor-dev: Section $(field "$dev" Section)"
field "$dev" Depends | grep -qw liblz-dev || fail "libdunor-dev does not depend on liblz-dev"
field "$tool" Depends | grep -qw libc6 || fail "dunor-refresh does not depend on libc6"

# The files as the package holds them.
dpkg -x "$tool" "$work/root"
dpkg -x "$dev" "$work/root"
root=$work/root/usr
sections() { readelf -S -W "$1" | awk '$1 ~ /^\[/ {sub(/^ *\[ *[0-9]+\] */, ""); print $1}' | sort -u; }
sections "$root/bin/dunor_refresh" | grep -Eq '^\.(symtab|debug_|comment$)' && fail "the tool is not stripped"
sections "$root/$libdir/libdunor.a" | grep -Eq '^\.(debug_|comment$)' && fail "libdunor.a keeps debugging sections"
for f in "$root/share/man/man1/dunor_refresh.1.gz" "$root"/share/doc/*/changelog.Debian.gz; do
  gzip -t "$f" || fail "$f is not gzip"
done
zcat "$root/share/man/man1/dunor_refresh.1.gz" | cmp -s - "$source/doc/dunor_refresh.1" \
  || fail "the packaged man page is not doc/dunor_refresh.1"
for pkg in dunor-refresh libdunor-dev; do
  cmp -s "$root/share/doc/$pkg/copyright" "$source/packaging/debian/copyright" || fail "$pkg's copyright"
  zcat "$root/share/doc/$pkg/changelog.Debian.gz" | cmp -s - "$source/packaging/debian/changelog" \
    || fail "$pkg's changelog"
done
head -n 1 "$root/share/doc/dunor-refresh/copyright" \
  | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "the copyright file is not in the machine-readable format"
grep -qx "ExecStart=/usr/bin/dunor_refresh --idle --older-than=25 --quiet --metrics=%S/dunor-refresh/%i.prom -- %f" \
  "$root/lib/systemd/system/dunor-refresh@.service" || fail "the package's ExecStart"
[ "$("$root/bin/dunor_refresh" --version)" = "dunor_refresh ${version%-*}" ] || fail "the packaged tool's --version"
consumer_check "$root" "$libdir" "$work/consumer" "$source" "$cxx" "$cxxflags"

if ! command -v lintian >/dev/null 2>&1; then
  echo "skipped: lintian is not installed (Debian package lintian); the packages are otherwise checked"
  exit 77
fi
fail_on=error,warning tags='EW'
if [ "$strict" = 1 ]; then fail_on+=,info tags+=I; fi
# lintian warns on standard error when run as root; that is not about the packages.
if ! out=$(lintian --display-info --fail-on "$fail_on" --tag-display-limit 0 "$tool" "$dev" 2>/dev/null) \
   || grep -Eq "^[$tags]: " <<<"$out"; then
  fail "lintian ($fail_on): $out"
fi
echo "package check passed"
