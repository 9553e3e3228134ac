#!/bin/sh
# column_limit.sh ROOT DIR...: every C++ source and header under ROOT/DIR
# keeps to the ColumnLimit of ROOT/.clang-format, counted in characters
# (UTF-8), as clang-format counts them. Prints each line over it as
# FILE:LINE: N columns (limit L) and fails when there is one.
set -eu
root=$1
shift
limit=$(sed -n 's/^ColumnLimit: *\([0-9][0-9]*\).*/\1/p' "$root/.clang-format")
if [ -z "$limit" ]; then
  echo "no ColumnLimit in $root/.clang-format" >&2
  exit 2
fi
cd "$root"
files=$(find "$@" -type f \( -name '*.cc' -o -name '*.h' \) | sort)
if [ -z "$files" ]; then
  echo "no sources under: $*" >&2
  exit 2
fi
# shellcheck disable=SC2086
LIMIT=$limit perl -CSD -ne '
  chomp;
  my $n = length($_);
  if ($n > $ENV{LIMIT}) { print "$ARGV:$.: $n columns (limit $ENV{LIMIT})\n"; $bad = 1 }
  close ARGV if eof;
  END { exit($bad ? 1 : 0) }' $files
