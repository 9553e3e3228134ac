// The option table and its reader. A row names an option, says whether it
// takes a value ("--name=value") and stores what it means in an Options
// record; the reader finds the row, checks the value's presence and hands
// it over. A row's store function prints its own diagnostic when the value
// is not one it takes.
#include "options.h"

#include <cstdio>
#include <cstring>

#include "names.h"
#include "support/support.h"

namespace dunor {
namespace {

// One row per option. A non-null value_hint does two jobs: it makes the value mandatory and it
// supplies the text of the "needs a value" message.
struct OptionRow {
  const char* name;        // with its two dashes
  const char* value_hint;  // nullptr: takes no value; else shown in "needs a value"
  bool stops;              // reading stops after it (--help, --version)
  // Called only after apply_option has checked the value's presence: value is non-null for a row
  // with a hint and null for a row without one. A nonzero result means that the diagnostic is
  // already printed.
  int (*store)(Options* out, const char* value);
};

int store_help(Options* out, const char*) {
  out->help = true;
  return 0;
}

int store_version(Options* out, const char*) {
  out->version = true;
  return 0;
}

// Writes the same field as store_no_progress, which is why the later of the two options wins and
// the pair is no conflict.
int store_progress(Options* out, const char*) {
  out->progress = ProgressMode::ALWAYS;
  return 0;
}

int store_no_progress(Options* out, const char*) {
  out->progress = ProgressMode::NEVER;
  return 0;
}

int store_idle(Options* out, const char*) {
  out->idle = true;
  return 0;
}

// Since parse_rate returns 0 for text it refuses and 0 in Options stands for no cap, "--rate=0" is
// an error and not a way to ask for no cap.
int store_rate(Options* out, const char* value) {
  out->rate = parse_rate(value);
  if (out->rate != 0) return 0;
  fprintf(stderr, "%s: invalid rate '%s' (must be a number of MB/s above 0, at most %llu)\n",
          program_name, quote_name(value).c_str(), static_cast<unsigned long long>(RATE_MAX_MB));
  return -1;
}

int store_check(Options* out, const char*) {
  out->check = true;
  return 0;
}

int store_no_record(Options* out, const char*) {
  out->no_record = true;
  return 0;
}

int store_accept(Options* out, const char*) {
  out->accept = true;
  return 0;
}

// Kept as a flag of its own although it names the default, so that check_combinations can tell
// that it was given and refuse it beside --read-once or --check.
int store_read_twice(Options* out, const char*) {
  out->read_twice = true;
  return 0;
}

int store_read_once(Options* out, const char*) {
  out->read_once = true;
  return 0;
}

int store_without_lease(Options* out, const char*) {
  out->without_lease = true;
  return 0;
}

// Zero means both "refused" from parse_days and "not given" in Options; the two cannot be
// confused, because a refused value makes parse_options return -1.
int store_older_than(Options* out, const char* value) {
  out->older_than = parse_days(value);
  if (out->older_than != 0) return 0;
  fprintf(stderr, "%s: invalid number of days '%s' (must be a whole number from 1 to %lld)\n",
          program_name, quote_name(value).c_str(), OLDER_THAN_MAX_DAYS);
  return -1;
}

int store_json(Options* out, const char*) {
  out->json = true;
  return 0;
}

int store_quiet(Options* out, const char*) {
  out->quiet = true;
  return 0;
}

// Stores a pointer into the argument itself, not a copy, so the argv strings must outlive the
// Options record. The empty value of "--metrics=" is refused here, as apply_option checks only
// that an equals sign is there.
int store_metrics(Options* out, const char* value) {
  if (value[0] != '\0') {
    out->metrics = value;
    return 0;
  }
  fprintf(stderr, "%s: invalid metrics file '' (must be a path)\n", program_name);
  return -1;
}

// Names must be distinct, since the lookup takes the first match; apart from that the order of
// rows has no effect. A new option needs a row and a store function here, its lines in
// options_help_text and, if it contradicts another, a place in check_combinations.
constexpr OptionRow OPTION_TABLE[] = {
    {"--help", nullptr, true, store_help},
    {"--version", nullptr, true, store_version},
    {"--progress", nullptr, false, store_progress},
    {"--no-progress", nullptr, false, store_no_progress},
    {"--idle", nullptr, false, store_idle},
    {"--rate", "MB/s", false, store_rate},
    {"--check", nullptr, false, store_check},
    {"--older-than", "DAYS", false, store_older_than},
    {"--no-record", nullptr, false, store_no_record},
    {"--accept", nullptr, false, store_accept},
    {"--read-twice", nullptr, false, store_read_twice},
    {"--read-once", nullptr, false, store_read_once},
    {"--without-lease", nullptr, false, store_without_lease},
    {"--json", nullptr, false, store_json},
    {"--quiet", nullptr, false, store_quiet},
    {"--metrics", "FILE", false, store_metrics},
};

// The first pair of options given together that contradict each other:
// --check writes nothing, so no option of the rewrite goes with it, and
// --no-record leaves nothing for --accept or --older-than to look at.
// Prints the diagnostic and returns -1; 0 when there is none.
int check_combinations(const Options& o) {
  const char* first = nullptr;
  const char* second = nullptr;
  if (o.check) {
    first = "--check";
    // The order here decides which conflict is named when there are several: --check with --accept
    // and --read-once reports --accept. Taking this branch hides no other conflict, because every
    // option tested in the later branches is also in this list.
    second = o.no_record       ? "--no-record"
             : o.accept        ? "--accept"
             : o.read_twice    ? "--read-twice"
             : o.read_once     ? "--read-once"
             : o.older_than    ? "--older-than"
             : o.without_lease ? "--without-lease"
                               : nullptr;
  } else if (o.read_twice && o.read_once) {
    first = "--read-twice";
    second = "--read-once";
  } else if (o.no_record) {
    first = "--no-record";
    second = o.accept ? "--accept" : o.older_than ? "--older-than" : nullptr;
  }
  // first may be set without a partner, as with --check alone, so second is what tells whether
  // there is a conflict.
  if (!second) return 0;
  fprintf(stderr, "%s: options '%s' and '%s' cannot be used together\n", program_name, first,
          second);
  return -1;
}

// The row whose name is the `name_length` bytes at `arg`, or nullptr.
const OptionRow* find_option(const char* arg, size_t name_length) {
  for (const OptionRow& row : OPTION_TABLE) {
    // The lengths must agree as well as the bytes, because arg is not terminated at name_length.
    // This also rules out abbreviations: "--read" matches neither --read-once nor --read-twice.
    if (strlen(row.name) == name_length && strncmp(row.name, arg, name_length) == 0) return &row;
  }
  return nullptr;
}

// Applies one "--name" or "--name=value" argument. Returns 0 or -1 (printed).
int apply_option(const char* arg, Options* out, bool* stop) {
  // Splits at the first equals sign, so a value may hold more of them: "--metrics=a=b" gives the
  // value "a=b".
  const char* equals = strchr(arg, '=');
  const size_t name_length = equals ? static_cast<size_t>(equals - arg) : strlen(arg);
  const OptionRow* row = find_option(arg, name_length);
  if (!row) {
    // The whole argument is printed, value included, and it may hold any byte, hence the quoting.
    // The messages below print names from the table, which need none.
    fprintf(stderr, "%s: unknown option '%s'\n", program_name, quote_name(arg).c_str());
    return -1;
  }
  // A value is never taken from the next argument: "--rate 50" ends here, and only "--rate=50" is
  // read.
  if (row->value_hint && !equals) {
    fprintf(stderr, "%s: option '%s' needs a value (%s=%s)\n", program_name, row->name, row->name,
            row->value_hint);
    return -1;
  }
  // The equals sign alone is enough to be refused, so "--json=" fails although its value is empty.
  if (!row->value_hint && equals) {
    fprintf(stderr, "%s: option '%s' takes no value\n", program_name, row->name);
    return -1;
  }
  *stop = row->stops;
  return row->store(out, equals ? equals + 1 : nullptr);
}

}  // namespace

// Works in integers throughout, so no rounding of binary fractions enters: "2.5" gives whole 2 and
// fraction 500000, hence 2500000 bytes per second.
uint64_t parse_rate(const char* text) {
  // Whole and fractional digits are kept as an exact count of millionths of
  // a MB/s, that is bytes per second; digits past the sixth decimal are
  // below one byte per second and only checked.
  uint64_t whole = 0;
  const char* p = text;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    digits = true;
    whole = whole * 10 + static_cast<uint64_t>(*p - '0');
    // Tested after each digit, which keeps whole below about ten times the limit before the test;
    // a digit string of any length therefore cannot overflow it.
    if (whole > RATE_MAX_MB) return 0;
  }
  uint64_t fraction = 0;  // bytes per second below one MB/s
  if (*p == '.') {
    // The weight of the first decimal in bytes per second. It shrinks tenfold per digit and
    // reaches 0 after the sixth, so "0.1234567" gives 123456 and the 7 adds nothing.
    uint64_t scale = 100000;
    for (++p; *p >= '0' && *p <= '9'; ++p) {
      digits = true;
      fraction += scale * static_cast<uint64_t>(*p - '0');
      scale /= 10;
    }
  }
  // One digit on either side of the point will do: "5." and ".5" pass, while "." and the empty
  // text do not. Anything left after the number, such as a unit, is refused.
  if (!digits || *p != '\0') return 0;
  const uint64_t bytes = whole * 1000000 + fraction;
  // Catches what the digit loop lets through: "0.0000001" comes to 0 bytes, and "1000000.5" has a
  // whole part within the limit but exceeds it with its fraction.
  if (bytes == 0 || bytes > RATE_MAX_MB * 1000000) return 0;
  return bytes;
}

// Signs and spaces are not digits and so are refused, while leading zeros are accepted: "007"
// gives 7. "0" returns 0, which the caller takes as a refusal.
long long parse_days(const char* text) {
  long long days = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    days = days * 10 + (*p - '0');
    // Stopping at the first excess keeps days small enough that the next multiplication cannot
    // overflow, however long the text is.
    if (days > OLDER_THAN_MAX_DAYS) return 0;
  }
  if (p == text || *p != '\0') return 0;
  return days;
}

// Stops at the first bad argument, so one diagnostic at most is printed. When an argument is
// refused, *out keeps what the earlier ones stored and first_operand is not updated.
int parse_options(int argc, char** argv, Options* out) {
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    // Must come before the prefix test and the table lookup: "--" also begins with two dashes and
    // would be reported as an unknown option.
    if (strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    // Leaves i on this argument, which becomes the first operand; whatever follows it is not
    // examined for options.
    if (strncmp(arg, "--", 2) != 0) break;
    bool stop = false;
    if (apply_option(arg, out, &stop) != 0) return -1;
    if (stop) {
      ++i;
      break;
    }
  }
  out->first_operand = i;
  // Help and version win over a conflict: "--check --accept --help" succeeds. An unknown option
  // before --help still fails, since the loop meets it first.
  if (out->help || out->version) return 0;
  return check_combinations(*out);
}

// Returns a string literal, which the caller must not free. The text is not built from
// OPTION_TABLE or the limits, so a change to either has to be carried over by hand.
const char* options_help_text() {
  return "Options, before the path:\n"
         "  --help         show this text and exit\n"
         "  --version      show the name and version and exit\n"
         "  --progress     show the progress line on standard error even\n"
         "                 when it is not a terminal\n"
         "  --no-progress  no progress line, not even on a terminal\n"
         "  --idle         idle I/O scheduling class: yield the disk to\n"
         "                 every other process that uses it\n"
         "  --rate=MB/s    cap reads and writes together at MB/s\n"
         "                 (10^6 bytes per second, over about a second)\n"
         "  --check        compare each file with its refresh record and\n"
         "                 write nothing at all (no rewrite, no record)\n"
         "  --older-than=DAYS\n"
         "                 skip a file whose record says it was refreshed\n"
         "                 less than DAYS days ago and that was not\n"
         "                 modified since\n"
         "  --no-record    read and write no refresh records\n"
         "  --accept       refresh a file that changed without being\n"
         "                 modified anyway, and record it as it is now\n"
         "  --read-once    read a file without a record to prove it by\n"
         "                 once, not twice: saves one read of each such\n"
         "                 file, but a byte the disk misreads is then\n"
         "                 written back\n"
         "  --read-twice   the default: a file without a record to prove\n"
         "                 it by is read twice from the disk before it is\n"
         "                 rewritten, and refused when the reads disagree\n"
         "  --without-lease\n"
         "                 refresh a file that cannot be leased (one you\n"
         "                 may write but do not own, or on a file system\n"
         "                 that grants no lease), which is otherwise\n"
         "                 refused: another process's write that lands\n"
         "                 during a pass is then overwritten and lost;\n"
         "                 only changes of size or modification time\n"
         "                 between passes are detected\n"
         "  --json         one JSON object per line on standard output in\n"
         "                 place of the lines: one per file, per entry\n"
         "                 skipped or not read, and one for the summary\n"
         "  --quiet        print only what is not a success: failures,\n"
         "                 notes, skips that leave part of a tree out, and\n"
         "                 the summary\n"
         "  --metrics=FILE at the end of the run, write its counts and exit\n"
         "                 status to FILE in the Prometheus text format\n"
         "                 (for node_exporter's textfile collector),\n"
         "                 replacing it at once\n"
         "  --             end of the options; the next argument is the path\n"
         "The refresh record: a verified refresh keeps the file's SHA-256,\n"
         "the SHA-256 of each window, its size and its modification time\n"
         "in its extended attribute user.dunor.refresh. The next refresh\n"
         "proves each window it reads against that record, so the file is\n"
         "read once before it is written. A file without a record that\n"
         "still describes it (none yet, or the file was written since) is\n"
         "read twice before it is written, the two reads compared;\n"
         "--read-once reads it once. A file whose size and modification\n"
         "time are as recorded but whose bytes are not has changed without\n"
         "being written: it is refused and left as it is (--accept\n"
         "refreshes it anyway).\n"
         "Exit status:\n"
         "  0      refreshed and verified (--check: checked); a walk in\n"
         "         which no file failed\n"
         "  1      usage error\n"
         "  2      a file failed (not refreshed, not verified, changed\n"
         "         without being written), an entry of a walk could not\n"
         "         be read, or a line could not be written\n"
         "  128+n  stopped by signal n (SIGINT, SIGTERM, SIGHUP), or\n"
         "         by SIGPIPE (141) when standard output lost its reader\n";
}

}  // namespace dunor
