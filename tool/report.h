// What happened to each file and entry of a run, and the one place that
// prints it.
//
// The refresh, the check and the walk fill a FileOutcome for each regular
// file and name each entry they skip or cannot read; they hand these, and
// the run's summary, to a Reporter, which prints them on standard output
// in one of two forms:
//   - the human lines (the default): the success line, the check's lines,
//     the skip lines, the walk's header and summary, exactly as the tool
//     has always printed them;
//   - JSON Lines (--json): one object per line, one per file, one per
//     entry skipped or not read, one for the summary (of a single file too),
//     each with "version" (JSON_FORMAT_VERSION) and "type".
// Diagnostics and notes on standard error are printed where they arise, in
// both forms; the Reporter adds nothing to them but, for an entry the walk
// cannot read, the walk's own diagnostic line.
//
// --quiet leaves out what is a success: the success and check lines (but a
// success line that says its record could not be stored), the walk's header
// and the routine skips (links, special files, later names of a file, files
// not due); it keeps failures, notes, the skips that leave part of a tree
// unvisited (an entry that cannot be reached, a directory gone or no longer
// one) and the summary.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dunor {

class ProgressLine;

// The version of the JSON form: every object carries it. Fields are only
// ever added within a version; one that changes meaning or goes away
// makes the next version.
inline constexpr int JSON_FORMAT_VERSION = 1;

// The verdict on one regular file.
enum class Verdict {
  NONE,              // not given yet
  REFRESHED,         // refreshed and verified
  MATCHES,           // --check: size, time and digest as recorded
  NO_RECORD,         // --check: no record (none, or a value that is not one)
  MODIFIED,          // --check: written since its record
  CHANGED_SILENTLY,  // changed since its record without being modified
  CONTENT_CHANGED,   // read back differently from what was proven
  READ_UNSTABLE,     // reads of a window kept disagreeing
  STOPPED,           // a stop signal came before the file was done
  FAILED,            // any other failure: the diagnostic on standard error says
};

// What a walk met other than a file it refreshed, checked or failed.
enum class EntryKind {
  NONE,
  SYMLINK,      // skipped (symlink)
  SPECIAL,      // skipped (not a regular file)
  HARD_LINK,    // skipped (hard link)
  NOT_DUE,      // skipped (refreshed DATE): --older-than
  UNREACHABLE,  // cannot access: skipped
  GONE,         // skipped (gone)
  NOT_DIR,      // skipped (no longer a directory)
  STAT_FAILED,  // cannot stat: failed
  DIR_FAILED,   // cannot read directory: failed
  LISTING_CUT,  // a directory's listing cut short: failed
  VANISHED,     // a file left to the walk's end that its directory no longer leads to: failed
  NOT_RETRIED,  // a file left to the walk's end that a stop signal ended first: failed
};

// Whether an entry of that kind counts as failed (else skipped).
bool entry_fails(EntryKind kind);

// Bytes of a file, first and last, as the messages name them.
struct ByteRange {
  unsigned long long first;
  unsigned long long last;
};

// What happened to one regular file, as the refresh or the check found it.
struct FileOutcome {
  Verdict verdict = Verdict::NONE;
  // Set instead of a verdict when the entry was skipped: a walk's entry
  // that became a link or a special file, or a file not due.
  EntryKind skipped = EntryKind::NONE;
  long long size = -1;            // bytes; -1: not known
  int passes = 0;                 // a refresh's passes
  std::string sha256;             // the file's digest: verified, checked, or before a change
  std::string sha256_recorded;    // a silent change: the digest in the record
  std::string sha256_now;         // a silent change, a content change: the digest now
  std::vector<ByteRange> ranges;  // the windows that differ or disagreed
  bool has_record_time = false;
  int64_t record_time = 0;      // the record's time of refresh, seconds since 1970
  int record_errno = 0;         // a refresh whose record was not stored: why (errno)
  std::string sha256_replaced;  // --accept: the digest of the record it replaced
  std::string message;          // the first diagnostic, as printed, without the program name
};

// Keeps `line` (a diagnostic as printed, "<prog>: ...") as the outcome's
// message when it has none yet; notes and indented lines are not taken.
void outcome_take_message(FileOutcome* outcome, const char* line);

// Prints `format` with `args` to `to`, and keeps it as the message of
// `outcome` (null: none) as outcome_take_message does when `to` is
// standard error.
void print_keeping(FILE* to, FileOutcome* outcome, const char* format, va_list args);

// A silent change found: the verdict, the record's digest and time, and
// the digest now (empty when the report names ranges instead).
void outcome_silent_change(FileOutcome& outcome, const char* sha256_recorded, int64_t record_time,
                           const char* sha256_now);

// The totals of a run, for the summary and the metrics.
struct RunSummary {
  bool checking = false;  // --check
  bool walk = false;      // a directory was walked
  int passes = 0;
  size_t files = 0;  // refreshed (or checked)
  size_t skipped = 0;
  size_t failed = 0;
  uint64_t bytes = 0;         // bytes of the files refreshed (or checked)
  size_t silent_changes = 0;  // files that changed without being modified
  size_t unrecorded = 0;      // files refreshed but left without a record
};

// Counts `outcome` (a regular file) into `summary`.
void summary_add_file(RunSummary& summary, const FileOutcome& outcome);

struct ReportOptions {
  bool json = false;   // --json
  bool quiet = false;  // --quiet
};

// Prints what a run tells it, in the form `options` asks for, on standard
// output (the walk's diagnostic lines on standard error). The progress
// line, when there is one, is erased before every line.
class Reporter {
 public:
  explicit Reporter(ReportOptions options = {}) : options_(options) {}

  void set_progress(ProgressLine* progress) { progress_ = progress; }
  const ReportOptions& options() const { return options_; }

  // The walk's header line (with its newline), as the walk builds it.
  void header(const std::string& line);
  // A regular file at `path` (as the walk built it, or as typed; not quoted).
  void file(const char* path, const FileOutcome& outcome);
  // An entry the walk skipped or could not read, at `path`; `error` is the
  // errno of a failure (else 0), `checking` whether the walk checks;
  // `outcome` the file's for a NOT_DUE (its record time), else null.
  void entry(EntryKind kind, const char* path, int error, bool checking,
             const FileOutcome* outcome = nullptr);
  // A note that goes to standard output in the human form ("note: ..."),
  // about `path`.
  void note(const char* path, const std::string& line);
  // The run's summary: the walk's line, or nothing for a single file in
  // the human form. Kept for last_summary().
  void summary(const RunSummary& summary);
  const RunSummary& last_summary() const { return summary_; }

 private:
  void before_line();
  ReportOptions options_;
  ProgressLine* progress_ = nullptr;
  RunSummary summary_;
};

// The end of a refresh or check that returned `result` (0 done, 1
// skipped, -1 failed): a failure without a verdict of its own is FAILED,
// and the outcome goes to `reporter` (null: the human lines, `progress`
// erased first).
void report_outcome(Reporter* reporter, ProgressLine* progress, const char* path, int result,
                    FileOutcome& outcome);

// `bytes` with what is not valid UTF-8 replaced by U+FFFD: one for each
// byte that cannot begin a sequence, one for each sequence cut short or
// broken (overlong forms, surrogates, code points above U+10FFFF), as
// Python's decoder replaces them (errors="replace"). Sets *valid (when not null) to whether `bytes`
// was valid.
std::string utf8_sanitized(const std::string& bytes, bool* valid = nullptr);

// `bytes` as a JSON string, quotes included: control characters, quotes
// and backslashes escaped, what is not valid UTF-8 replaced as
// utf8_sanitized does. Sets *valid (when not null) to whether `bytes` was valid UTF-8.
std::string json_string(const std::string& bytes, bool* valid = nullptr);

// `bytes` in lowercase hex, two digits a byte.
std::string hex_of(const std::string& bytes);

// The word of a verdict or an entry kind in the JSON form.
const char* verdict_word(Verdict verdict);
const char* entry_word(EntryKind kind);

}  // namespace dunor
