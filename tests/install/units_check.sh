#!/usr/bin/env bash
# The installed systemd units, as the instance for /srv/archive, through
# systemd-analyze verify: it must accept them without a word. Exits 77
# (skipped) where systemd-analyze is not installed.
#
#   units_check.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null 2>&1 || ! command -v systemd-escape >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/dunor-units-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
instance=$(systemd-escape --path /srv/archive)
[ "$instance" = srv-archive ] || { echo "FAIL: systemd-escape gave $instance"; exit 1; }
mkdir "$work/units"
cp "$work/prefix/lib/systemd/system/dunor-refresh@.service" "$work/units/dunor-refresh@$instance.service"
cp "$work/prefix/lib/systemd/system/dunor-refresh@.timer" "$work/units/dunor-refresh@$instance.timer"
# The man page named in Documentation= is not looked up: it is not where
# man would find it.
if ! out=$(cd "$work/units" && systemd-analyze verify --man=no "./dunor-refresh@$instance.service" \
             "./dunor-refresh@$instance.timer" 2>&1); then
  echo "FAIL: systemd-analyze verify: $out"
  exit 1
fi
[ -z "$out" ] || { echo "FAIL: systemd-analyze verify says: $out"; exit 1; }
# What the units say, as systemd reads them.
grep -qx "ExecStart=$work/prefix/bin/dunor_refresh --idle -- %f" "$work/units/dunor-refresh@$instance.service"
for line in OnCalendar=monthly Persistent=true RandomizedDelaySec=1d; do
  grep -qx "$line" "$work/units/dunor-refresh@$instance.timer" || { echo "FAIL: timer lacks $line"; exit 1; }
done
echo "units verified"
