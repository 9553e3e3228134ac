#!/usr/bin/env bash
# The installed systemd units, as the instance for /srv/archive:
# - systemd-analyze verify accepts them without a word;
# - systemd-analyze security rates the service at most 3.0;
# - as root, the service's own command line refreshes a tree of files of
#   another owner (read-only modes, a set-user-ID file, a file with
#   capabilities) with nothing but the unit's capability bounding set and
#   no new privileges, and keeps their modes, times and capabilities; a
#   run after one cut short refreshes only what is left, and the run after
#   that nothing;
# - where strace is installed, every system call of that run is one the
#   unit's SystemCallFilter= lets through, and the state kept before each
#   rewrite goes to the trusted. namespace.
# Exits 77 (skipped) where systemd-analyze is not installed.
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
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
instance=$(systemd-escape --path /srv/archive)
[ "$instance" = srv-archive ] || fail "systemd-escape gave $instance"
mkdir "$work/units"
service=$work/units/dunor-refresh@$instance.service
timer=$work/units/dunor-refresh@$instance.timer
cp "$work/prefix/lib/systemd/system/dunor-refresh@.service" "$service"
cp "$work/prefix/lib/systemd/system/dunor-refresh@.timer" "$timer"
# The man page named in Documentation= is not looked up: it is not where
# man would find it.
if ! out=$(cd "$work/units" && systemd-analyze verify --man=no "./${service##*/}" "./${timer##*/}" 2>&1); then
  fail "systemd-analyze verify: $out"
fi
[ -z "$out" ] || fail "systemd-analyze verify says: $out"

# The exposure is rated from 0 to 10; the threshold is given in tenths.
rating=$(cd "$work/units" && systemd-analyze security --offline=yes --threshold=30 "./${service##*/}" 2>&1) \
  || fail "systemd-analyze security rates the service above 3.0: $(tail -n 1 <<<"$rating")"
echo "$rating" | tail -n 1

# What the units say, as systemd reads them.
grep -qx "ExecStart=$work/prefix/bin/dunor_refresh --idle --older-than=25 --quiet --metrics=%S/dunor-refresh/%i.prom -- %f" "$service" \
  || fail "ExecStart does not name the installed tool"
for line in OnCalendar=monthly Persistent=true RandomizedDelaySec=1d; do
  grep -qx "$line" "$timer" || fail "timer lacks $line"
done

if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null 2>&1 || ! command -v setcap >/dev/null 2>&1; then
  echo "units verified (the service's run is checked as root only, with setpriv and setcap)"
  exit 0
fi

# The tree the service refreshes: files of another owner that a refresh
# must read, write and put back as they were.
tree=$work/tree
mkdir -p "$tree/a/b" "$tree/c"
head -c 70000 /dev/urandom > "$tree/a/b/read-only"
head -c 5000 /dev/urandom > "$tree/a/set-id"
head -c 3000 /dev/urandom > "$tree/c/capable"
# The owner first: a change of owner clears set-id bits and capabilities.
chown -R 65534:65534 "$tree"
chmod 0400 "$tree/a/b/read-only"
chmod 06755 "$tree/a/set-id"
setcap cap_net_raw+ep "$tree/c/capable"
chmod 0500 "$tree/a/b"
touch -d '2001-02-03 04:05:06.789' "$tree/a/b/read-only" "$tree/a/set-id" "$tree/c/capable"
metadata() { (cd "$tree" && find . -type f -printf '%p %m %U %G %s %T@\n' | sort && getcap -r . | sort); }
before=$(metadata)

# The service's command line with a path in place of %f, under the unit's
# bounding set (root's capabilities after execve are that set), with what
# it printed in $work/out. Arguments before the path wrap the tool.
exec_line=$(sed -n 's/^ExecStart=//p' "$service")
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$service")
bounding=-all
for cap in $caps; do
  cap=${cap#CAP_}
  bounding+=",+${cap,,}"
done
run_service() {
  local path=${!#} command status=0
  # The state directory and the instance as systemd would give them.
  local line=${exec_line//%f/$path}
  line=${line//%S/$work/state}
  line=${line//%i/instance}
  mkdir -p "$work/state/dunor-refresh"
  read -r -a command <<<"$line"
  # LeakSanitizer (of a sanitized build) cannot run under ptrace.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    setpriv --bounding-set="$bounding" --no-new-privs -- "${@:1:$#-1}" "${command[@]}" \
    > "$work/out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "the service's command ended with $status: $(cat "$work/out")"
}
expect_summary() {
  grep -q "^summary: $1" "$work/out" || fail "the service's command did not give \"summary: $1\": $(cat "$work/out")"
}
tracer=()
if command -v strace >/dev/null 2>&1; then
  tracer=(strace -f -qq -o "$work/trace")
fi
# A run cut short after one file; the next run refreshes the others and
# keeps every file as it was; the one after that finds nothing due.
run_service "$tree/c/capable"
run_service "${tracer[@]}" "$tree"
expect_summary "2 files refreshed (1 pass each), 1 skipped, 0 failed"
[ "$(metadata)" = "$before" ] || fail "metadata changed: $(diff <(echo "$before") <(metadata))"
run_service "$tree"
expect_summary "0 files refreshed (1 pass each), 3 skipped, 0 failed"
grep -q '^dunor_refresh_files_skipped{path=".*"} 3$' "$work/state/dunor-refresh/instance.prom" \
  || fail "the metrics file does not count the skipped files: $(cat "$work/state/dunor-refresh/instance.prom")"

if [ "${#tracer[@]}" -eq 0 ]; then
  echo "units verified (strace is not installed: the system call filter is not checked)"
  exit 0
fi
# The set a SystemCallFilter= entry names, its groups expanded.
expand() {
  local entry
  for entry in "$@"; do
    if [[ $entry == @* ]]; then
      # shellcheck disable=SC2046
      expand $(systemd-analyze syscall-filter --no-pager "$entry" | awk 'NR > 1 && NF && $1 !~ /^#/ {print $1}')
    else
      echo "$entry"
    fi
  done
}
allowed=() denied=()
while read -r entry; do
  if [[ $entry == ~* ]]; then
    read -r -a names <<<"${entry#\~}"
    mapfile -t -O "${#denied[@]}" denied < <(expand "${names[@]}")
  else
    read -r -a names <<<"$entry"
    mapfile -t -O "${#allowed[@]}" allowed < <(expand "${names[@]}")
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$service")
[ "${#allowed[@]}" -gt 0 ] || fail "the service has no system call allow list"
printf '%s\n' "${allowed[@]}" | sort -u > "$work/allowed"
printf '%s\n' "${denied[@]}" | sort -u > "$work/denied"
comm -23 "$work/allowed" "$work/denied" > "$work/passed"
# The calls of the tool itself: from its execve on.
sed -E -n '/execve\("[^"]*dunor_refresh"/,$ s/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$work/trace" | sort -u > "$work/made"
[ -s "$work/made" ] || fail "strace recorded no system call of the tool"
outside=$(comm -23 "$work/made" "$work/passed")
[ -z "$outside" ] || fail "system calls the unit's filter refuses: $outside"
# What a rewrite must put back is kept where only a privileged process may
# write it, so that a killed run's successor puts back capabilities too.
grep -q '^[0-9]* *fsetxattr([0-9]*, "trusted\.dunor\.keep"' "$work/trace" \
  || fail "the service's command kept no state in trusted.dunor.keep"
echo "units verified"
