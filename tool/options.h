// The command line's options: long forms only, all before the path.
//
//   dunor_refresh [OPTION...] [--] <path> [n]
//
// Options are read from the first argument on until the first argument that
// does not begin with two dashes, or until "--", which ends them and is not
// itself an operand. An argument that begins with a single dash ("-x", "-")
// is an operand, so a file of such a name needs no "--". Options are taken
// in order: a later --progress or --no-progress overrides an earlier one,
// and --help and --version act where they stand, before any later argument
// is examined.
//
// Each option is one row of a table (name, whether it takes a value after
// '=', the function that stores it), so that further options are rows too.
#pragma once

#include <cstdint>

namespace dunor {

// Whether the progress line is drawn: on a terminal only (the default),
// always (--progress) or never (--no-progress).
enum class ProgressMode { AUTO, ALWAYS, NEVER };

// What the options asked for, and where the operands begin.
struct Options {
  bool help = false;     // --help: the usage text and the options on standard output
  bool version = false;  // --version: name and version on standard output
  ProgressMode progress = ProgressMode::AUTO;
  bool idle = false;         // --idle: the idle I/O scheduling class
  uint64_t rate = 0;         // --rate=MB/s as bytes per second; 0: no cap
  bool check = false;        // --check: compare with the records, write nothing
  bool no_record = false;    // --no-record: read and write no records
  bool accept = false;       // --accept: refresh a file that mismatches its record
  bool read_once = false;    // --read-once: read a window without a record once, unproven
  bool read_twice = false;   // --read-twice: the default, named
  long long older_than = 0;  // --older-than=DAYS; 0: not given
  int first_operand = 1;     // index in argv of the path (argc when there is none)
  // --without-lease: refresh a file that cannot be leased, with the checks
  // alone, rather than refuse it
  bool without_lease = false;
  bool json = false;              // --json: JSON Lines on standard output
  bool quiet = false;             // --quiet: only what is not a success
  const char* metrics = nullptr;  // --metrics=FILE: the run's metrics written there at its end
};

// The largest rate --rate takes, in MB/s; more is no cap worth the name and
// could not be held in bytes per second without care.
inline constexpr uint64_t RATE_MAX_MB = 1000000;

// The most days --older-than takes (some 2700 years).
inline constexpr long long OLDER_THAN_MAX_DAYS = 1000000;

// Reads the options of argv[1..argc-1] into *out. Returns 0 when they are
// well formed; otherwise prints one diagnostic on standard error (without
// the usage text, which the caller adds) and returns -1. Reading stops at
// --help or --version, which are then set in *out. Options that contradict
// each other (--check with an option of the refresh, --no-record with one
// that needs records) are a usage error too.
int parse_options(int argc, char** argv, Options* out);

// Parses a --rate value: decimal digits with an optional fraction ("50",
// "2.5", ".5"), more than 0 and at most RATE_MAX_MB megabytes (10^6 bytes)
// per second. Returns the rate in bytes per second (rounded down, at least
// 1), or 0 when the text is not such a rate.
uint64_t parse_rate(const char* text);

// Parses a --older-than value: a whole number of days from 1 to
// OLDER_THAN_MAX_DAYS, decimal digits only. Returns it, or 0 when the text
// is not such a number.
long long parse_days(const char* text);

// The lines --help prints after the usage text: one per option, then what
// the refresh record is for and the exit statuses.
const char* options_help_text();

}  // namespace dunor
