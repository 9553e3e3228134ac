// The reporter: the human lines of a file, an entry and a run, as the tool
// has always printed them, or one JSON object per line in their place.
#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "names.h"
#include "progress.h"
#include "record.h"
#include "refresh.h"
#include "support/support.h"

namespace dunor {
namespace {

// The UTF-8 sequence at s[i]: its length, and whether it is valid. A
// sequence cut short or broken (overlong forms, surrogates and code points
// above U+10FFFF are broken from the byte that shows it) is as long as its
// bytes that could still begin a valid sequence, at least 1: the "maximal
// subpart" that one U+FFFD replaces, as Unicode recommends and Python's
// decoder does.
struct Sequence {
  // Bytes the sequence takes up, valid or broken. It is at least 1, so a loop that steps by it
  // moves on even over a broken byte.
  size_t length;
  bool valid;
};
// The first byte decides how many bytes to expect and which range the second must fall in; the
// loop then checks the rest one by one. For E2 82 41 the first byte asks for three, 82 fits and 41
// does not, so the result is {2, false}: one replacement covers E2 82, and 41 is read afresh as a
// letter. The caller keeps i inside s.
Sequence utf8_sequence(const std::string& s, size_t i) {
  // Where char is signed, a byte from 0x80 up would be negative without the cast and pass the
  // ASCII test below.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {1, true};
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  // C0 and C1 are left out because they could begin nothing but overlong forms. They end in the
  // last branch with stray continuation bytes and F5 to FF, each broken on its own.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong form
    if (c == 0xED) high = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // no overlong form
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  // k counts the bytes accepted so far, so it is also the length to return at the first misfit.
  // The narrowed bounds hold for the second byte alone. ED A0 80, a surrogate, fails at k = 1
  // because high is 9F; A0 and 80 are then broken too, which makes three replacements.
  for (size_t k = 1; k < length; ++k) {
    const bool in_range = i + k < s.size() && byte(i + k) >= (k == 1 ? low : 0x80) &&
                          byte(i + k) <= (k == 1 ? high : 0xBF);
    if (!in_range) return {k, false};
  }
  return {length, true};
}

// One JSON object on one line, its fields in the order added.
class JsonLine {
 public:
  // Writes the version first, without a comma, so that every field added later can begin with one.
  // The object stays open until print closes it.
  explicit JsonLine(const char* type) {
    text_ = "{\"version\":" + std::to_string(JSON_FORMAT_VERSION);
    add_string("type", type);
  }
  // The value is escaped but the key is written as it stands, so keys must be plain text that
  // needs no escaping.
  void add_string(const char* key, const std::string& value) {
    add_key(key);
    text_ += json_string(value);
  }
  void add_number(const char* key, long long value) {
    add_key(key);
    text_ += std::to_string(value);
  }
  // Kept apart from add_number because a count above the signed maximum would come out negative
  // there.
  void add_unsigned(const char* key, unsigned long long value) {
    add_key(key);
    text_ += std::to_string(value);
  }
  void add_bool(const char* key, bool value) {
    add_key(key);
    text_ += value ? "true" : "false";
  }
  // "path", and "path_hex" with its bytes when the name is not valid UTF-8.
  void add_path(const char* path) {
    // json_string clears this flag when it had to replace bytes. The replacement loses the
    // original bytes, so the hex form is what still identifies the file: a name of 'a' and FF
    // gives "path_hex":"61ff".
    bool valid = true;
    add_key("path");
    text_ += json_string(path, &valid);
    if (!valid) add_string("path_hex", hex_of(path));
  }
  // Each range becomes a pair, first and last: {0, 4095} and {8192, 12287} give
  // [[0,4095],[8192,12287]].
  void add_ranges(const std::vector<ByteRange>& ranges) {
    add_key("ranges");
    text_ += '[';
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (i) text_ += ',';
      text_ += '[' + std::to_string(ranges[i].first) + ',' + std::to_string(ranges[i].last) + ']';
    }
    text_ += ']';
  }
  // The record's time, as seconds and as the date the lines give.
  void add_record_time(int64_t seconds) {
    char date[RECORD_DATE_SIZE];
    record_date(seconds, date);
    add_number("record_time", seconds);
    add_string("record_date", date);
  }
  // Ends the object and writes the whole line in one call. It is the last call on a JsonLine: a
  // field added afterwards would land behind the closing brace.
  void print() {
    text_ += "}\n";
    fputs(text_.c_str(), stdout);
  }

 private:
  void add_key(const char* key) {
    text_ += ",\"";
    text_ += key;
    text_ += "\":";
  }
  std::string text_;
};

// A record standing for the time an outcome names, for the record's own
// line printers (they print its date only).
RefreshRecord record_at(const FileOutcome& outcome) {
  // The braces zero every other field, so a printer handed this record reads no indeterminate
  // value.
  RefreshRecord record{};
  record.refreshed = outcome.record_time;
  return record;
}

// Whether a verdict is a success: its line is left out by --quiet.
bool is_success(Verdict verdict) {
  // NO_RECORD and MODIFIED count as successes as well. summary_add_file uses the same test to
  // choose between the files and failed counts, so a verdict added here changes both the quiet
  // output and the totals.
  return verdict == Verdict::REFRESHED || verdict == Verdict::MATCHES ||
         verdict == Verdict::NO_RECORD || verdict == Verdict::MODIFIED;
}

// Whether an entry of that kind is routine: --quiet leaves it out.
bool is_routine(EntryKind kind) {
  // GONE, NOT_DIR and UNREACHABLE are missing on purpose of effect: they are not failures by
  // entry_fails, yet they are still printed under --quiet.
  return kind == EntryKind::SYMLINK || kind == EntryKind::SPECIAL || kind == EntryKind::HARD_LINK ||
         kind == EntryKind::NOT_DUE;
}

// The human line of a file, on standard output; a failure has its
// diagnostic on standard error already.
void print_file_line(const char* shown, const FileOutcome& o) {
  const char* hex = o.sha256.c_str();
  switch (o.verdict) {
    case Verdict::REFRESHED: {
      // Empty unless there is something to say about the record. A record that could not be stored
      // takes precedence; a replaced digest is named when record_errno is 0.
      char suffix[RECORD_SUFFIX_SIZE] = "";
      if (o.record_errno != 0) {
        record_no_record_suffix(o.record_errno, suffix, sizeof suffix);
      } else if (!o.sha256_replaced.empty()) {
        snprintf(suffix, sizeof suffix, "; record replaced (was sha256 %s)",
                 o.sha256_replaced.c_str());
      }
      printf("%s: %lld bytes, %d pass%s, sha256 %s, verified unchanged%s\n", shown, o.size,
             o.passes, o.passes == 1 ? "" : "es", hex, suffix);
      return;
    }
    case Verdict::MATCHES:
      print_check_matches(shown, o.size, hex, record_at(o));
      return;
    case Verdict::NO_RECORD:
      print_check_no_record(shown, o.size, hex);
      return;
    case Verdict::MODIFIED:
      print_check_modified(shown, o.size, hex, record_at(o));
      return;
    default:
      return;
  }
}

// A field with nothing to tell is left out rather than written as null or zero. A negative size
// means it is not known, so an empty file still gets "size":0, while a passes count of 0 is
// omitted.
void print_file_json(const char* path, const FileOutcome& o) {
  JsonLine line("file");
  line.add_path(path);
  if (o.size >= 0) line.add_number("size", o.size);
  line.add_string("verdict", verdict_word(o.verdict));
  if (o.passes > 0) line.add_number("passes", o.passes);
  if (!o.sha256.empty()) line.add_string("sha256", o.sha256);
  if (!o.sha256_recorded.empty()) line.add_string("sha256_recorded", o.sha256_recorded);
  if (!o.sha256_replaced.empty()) line.add_string("sha256_replaced", o.sha256_replaced);
  if (!o.sha256_now.empty()) line.add_string("sha256_now", o.sha256_now);
  if (!o.ranges.empty()) line.add_ranges(o.ranges);
  if (o.has_record_time) line.add_record_time(o.record_time);
  if (o.record_errno != 0) line.add_string("record_error", strerror(o.record_errno));
  if (!o.message.empty()) line.add_string("message", o.message);
  line.print();
}

// The walk's line for an entry, as it has always printed it.
void print_entry_line(EntryKind kind, const char* p, int error, bool checking,
                      const FileOutcome* outcome) {
  switch (kind) {
    case EntryKind::NONE:
      return;
    case EntryKind::SYMLINK:
      printf("skipped (symlink): %s\n", p);
      return;
    case EntryKind::SPECIAL:
      printf("skipped (not a regular file): %s\n", p);
      return;
    case EntryKind::HARD_LINK:
      printf("skipped (hard link): %s\n", p);
      return;
    case EntryKind::NOT_DUE:
      // Without an outcome the record is zeroed, so the printer gets a time of 0.
      print_skipped_recent(p, outcome ? record_at(*outcome) : RefreshRecord{});
      return;
    case EntryKind::UNREACHABLE:
      fprintf(stderr, "%s: cannot access %s; skipped\n", program_name, p);
      return;
    case EntryKind::GONE:
      printf("skipped (gone): %s\n", p);
      return;
    case EntryKind::NOT_DIR:
      printf("skipped (no longer a directory): %s\n", p);
      return;
    case EntryKind::STAT_FAILED:
      fprintf(stderr, "%s: cannot stat %s: %s\n", program_name, p, strerror(error));
      return;
    case EntryKind::DIR_FAILED:
      fprintf(stderr, "%s: cannot read directory %s: %s\n", program_name, p, strerror(error));
      return;
    case EntryKind::LISTING_CUT:
      // The closing word follows the mode of the run: the rest of the directory is either not
      // checked or not refreshed.
      fprintf(stderr, "%s: cannot read directory %s: %s; its remaining entries are not %s\n",
              program_name, p, strerror(error), checking ? "checked" : "refreshed");
      return;
    case EntryKind::VANISHED:
      fprintf(stderr, VANISHED_LINE, program_name, p);
      return;
    case EntryKind::NOT_RETRIED:
      fprintf(stderr, OPENED_ELSEWHERE_LINE, program_name, p);
      return;
  }
}

// The type and the verdict both follow entry_fails, not the stream the human line goes to.
// UNREACHABLE therefore has its line on standard error but is a "skip" object here, with verdict
// "skipped" and kind "cannot-access".
void print_entry_json(EntryKind kind, const char* path, int error, const FileOutcome* outcome) {
  const bool fails = entry_fails(kind);
  JsonLine line(fails ? "error" : "skip");
  line.add_path(path);
  line.add_string("verdict", fails ? "failed" : kind == EntryKind::NOT_DUE ? "not-due" : "skipped");
  line.add_string("kind", entry_word(kind));
  // An error of 0 means no errno came with the entry; strerror would turn it into a misleading
  // success text.
  if (error != 0) line.add_string("reason", strerror(error));
  if (kind == EntryKind::NOT_DUE && outcome && outcome->has_record_time)
    line.add_record_time(outcome->record_time);
  line.print();
}

}  // namespace

// This one test settles the type of the JSON object, the use of standard error and whether
// summary_add_file counts a failure, so moving a kind in or out changes all three. UNREACHABLE is
// not in it and counts as skipped.
bool entry_fails(EntryKind kind) {
  return kind == EntryKind::STAT_FAILED || kind == EntryKind::DIR_FAILED ||
         kind == EntryKind::LISTING_CUT || kind == EntryKind::VANISHED ||
         kind == EntryKind::NOT_RETRIED;
}

// Keeps the first diagnostic of a file and ignores later ones. A line counts when it begins with
// the program's name, a colon and a space; that prefix and the line end are dropped, so "NAME:
// cannot open x\n" is kept as "cannot open x". A null outcome is accepted.
void outcome_take_message(FileOutcome* outcome, const char* line) {
  if (!outcome || !outcome->message.empty()) return;
  const size_t prefix = strlen(program_name);
  // The order matters: once the name has matched, the line is known to be at least that long, so
  // looking at line + prefix stays inside it.
  if (strncmp(line, program_name, prefix) != 0 || strncmp(line + prefix, ": ", 2) != 0) return;
  const char* text = line + prefix + 2;
  outcome->message.assign(text, strcspn(text, "\n"));
}

// The flag is set together with the time because print_file_json writes the time by the flag, not
// by its value. Fields such as the size are left as the caller set them.
void outcome_silent_change(FileOutcome& outcome, const char* sha256_recorded, int64_t record_time,
                           const char* sha256_now) {
  outcome.verdict = Verdict::CHANGED_SILENTLY;
  outcome.sha256_recorded = sha256_recorded;
  outcome.sha256_now = sha256_now;
  outcome.has_record_time = true;
  outcome.record_time = record_time;
}

void report_outcome(Reporter* reporter, ProgressLine* progress, const char* path, int result,
                    FileOutcome& outcome) {
  // A failure that nobody classified becomes FAILED; a more exact verdict such as CHANGED_SILENTLY
  // stays. The change is made in the caller's outcome, so a later reader of it sees the same
  // verdict.
  if (result < 0 && outcome.verdict == Verdict::NONE) outcome.verdict = Verdict::FAILED;
  if (reporter) {
    reporter->file(path, outcome);
    return;
  }
  // With no reporter given, a temporary one prints the line. It gets the progress line so that
  // this is still erased first.
  Reporter human;
  human.set_progress(progress);
  human.file(path, outcome);
}

// Formats the text once into memory, so that the line printed and the message kept in the outcome
// come from the same string.
void print_keeping(FILE* to, FileOutcome* outcome, const char* format, va_list args) {
  va_list again;
  // The measuring call below uses up args, so the second formatting needs its own copy, taken
  // before that call.
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  // A negative length reports a formatting error; the text is then empty and nothing is printed.
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The size passed includes the terminating null, which falls on the string's own terminator.
  // Without the + 1 the last character would be cut off.
  if (length > 0) vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  if (to == stderr) outcome_take_message(outcome, text.c_str());
  fputs(text.c_str(), to);
}

void summary_add_file(RunSummary& summary, const FileOutcome& outcome) {
  if (outcome.skipped != EntryKind::NONE) {
    // The conditional picks the counter itself, not a copy, so the increment reaches the summary.
    ++(entry_fails(outcome.skipped) ? summary.failed : summary.skipped);
    return;
  }
  // A silent change is counted here and again as a failure just below, so silent_changes is a part
  // of failed and not to be added to it.
  if (outcome.verdict == Verdict::CHANGED_SILENTLY) ++summary.silent_changes;
  if (!is_success(outcome.verdict)) {
    ++summary.failed;
    return;
  }
  ++summary.files;
  // An unknown size is negative. Cast to unsigned, -1 would become 2^64 - 1 and take one byte off
  // the total.
  if (outcome.size > 0) summary.bytes += static_cast<uint64_t>(outcome.size);
}

// Every printing method calls this before it writes, or the line would be mixed with the progress
// line on a terminal. Methods that print nothing return first and leave the progress line alone.
void Reporter::before_line() {
  if (progress_) progress_->clear();
}

void Reporter::header(const std::string& line) {
  if (options_.json || options_.quiet) return;
  before_line();
  fputs(line.c_str(), stdout);
}

void Reporter::file(const char* path, const FileOutcome& outcome) {
  if (outcome.skipped != EntryKind::NONE) {
    // The outcome goes along so that a NOT_DUE entry can show its record's time.
    entry(outcome.skipped, path, 0, false, &outcome);
    return;
  }
  const bool success = is_success(outcome.verdict);
  // A file refreshed without its record being stored is printed even under --quiet, since
  // record_errno is then not 0.
  if (options_.quiet && success && outcome.record_errno == 0) return;
  before_line();
  if (options_.json) {
    // The JSON form takes the raw path, because it does its own escaping and path_hex needs the
    // true bytes. The human form gets the quoted name.
    print_file_json(path, outcome);
  } else {
    print_file_line(quote_name(path).c_str(), outcome);
  }
}

void Reporter::entry(EntryKind kind, const char* path, int error, bool checking,
                     const FileOutcome* outcome) {
  if (options_.quiet && is_routine(kind)) return;
  const bool on_stderr = kind == EntryKind::UNREACHABLE || entry_fails(kind);
  before_line();
  // A diagnostic stays on standard error in both forms.
  if (!options_.json || on_stderr)
    print_entry_line(kind, quote_name(path).c_str(), error, checking, outcome);
  if (options_.json) print_entry_json(kind, path, error, outcome);
}

// Notes are printed under --quiet too. In JSON the "note: " prefix and the final newline are
// dropped, as the object's type already says what it is: "note: x\n" gives the message "x".
void Reporter::note(const char* path, const std::string& line) {
  before_line();
  if (!options_.json) {
    fputs(line.c_str(), stdout);
    return;
  }
  JsonLine json("note");
  json.add_path(path);
  std::string text = line;
  if (text.compare(0, 6, "note: ") == 0) text.erase(0, 6);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  json.add_string("message", text);
  json.print();
}

void Reporter::summary(const RunSummary& s) {
  // Stored before any return, so the totals are kept even when no line is printed, as for a human
  // run without a walk.
  summary_ = s;
  before_line();
  if (options_.json) {
    JsonLine line("summary");
    line.add_string("mode", s.checking ? "check" : "refresh");
    line.add_bool("walk", s.walk);
    if (!s.checking) line.add_number("passes", s.passes);
    // The key itself depends on the mode, so a reader has to look at "mode" to know which of the
    // two to expect.
    line.add_unsigned(s.checking ? "checked" : "refreshed", s.files);
    line.add_unsigned("skipped", s.skipped);
    line.add_unsigned("failed", s.failed);
    line.add_unsigned("bytes", s.bytes);
    line.add_unsigned("silent_changes", s.silent_changes);
    if (s.unrecorded > 0) line.add_unsigned("without_record", s.unrecorded);
    line.print();
    return;
  }
  if (!s.walk) return;
  if (s.checking) {
    printf("summary: %zu file%s checked, %zu skipped, %zu failed\n", s.files,
           s.files == 1 ? "" : "s", s.skipped, s.failed);
    return;
  }
  printf("summary: %zu file%s refreshed (%d pass%s each), %zu skipped, %zu failed", s.files,
         s.files == 1 ? "" : "s", s.passes, s.passes == 1 ? "" : "es", s.skipped, s.failed);
  // Only where some file was left without one: a run that stored records
  // everywhere prints the summary it always printed.
  if (s.unrecorded > 0) printf(", %zu without a record", s.unrecorded);
  putchar('\n');
}

// Copies valid sequences as they are and puts one U+FFFD in place of each broken one, so 'a', E2,
// 82, 'z' becomes 'a', U+FFFD, 'z'. Callers that do not need to know whether anything was replaced
// pass a null valid.
std::string utf8_sanitized(const std::string& bytes, bool* valid) {
  std::string out;
  bool all_valid = true;
  for (size_t i = 0; i < bytes.size();) {
    const Sequence seq = utf8_sequence(bytes, i);
    if (seq.valid) {
      out.append(bytes, i, seq.length);
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      all_valid = false;
    }
    i += seq.length;
  }
  if (valid) *valid = all_valid;
  return out;
}

// Returns the value with its quotes. Cleaning the bytes first leaves valid UTF-8, in which every
// byte of a longer sequence is 0x80 or above, so escaping byte by byte cannot split a character.
std::string json_string(const std::string& bytes, bool* valid) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : utf8_sanitized(bytes, valid)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string hex_of(const std::string& bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taking each byte as unsigned keeps the shift from giving a negative index for bytes from 0x80
  // up.
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// These words go into the JSON output, so changing one changes what its readers must match. NONE
// reads as "failed", like a value outside the enumeration.
const char* verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::NONE:
    case Verdict::FAILED:
      return "failed";
    case Verdict::REFRESHED:
      return "refreshed";
    case Verdict::MATCHES:
      return "matches";
    case Verdict::NO_RECORD:
      return "no-record";
    case Verdict::MODIFIED:
      return "modified-since-record";
    case Verdict::CHANGED_SILENTLY:
      return "changed-silently";
    case Verdict::CONTENT_CHANGED:
      return "content-changed";
    case Verdict::READ_UNSTABLE:
      return "read-unstable";
    case Verdict::STOPPED:
      return "stopped";
  }
  return "failed";
}

const char* entry_word(EntryKind kind) {
  switch (kind) {
    case EntryKind::NONE:
      return "none";
    case EntryKind::SYMLINK:
      return "symlink";
    case EntryKind::SPECIAL:
      return "not-a-regular-file";
    case EntryKind::HARD_LINK:
      return "hard-link";
    case EntryKind::NOT_DUE:
      return "not-due";
    case EntryKind::UNREACHABLE:
      return "cannot-access";
    case EntryKind::GONE:
      return "gone";
    case EntryKind::NOT_DIR:
      return "no-longer-a-directory";
    case EntryKind::STAT_FAILED:
      return "cannot-stat";
    case EntryKind::DIR_FAILED:
      return "cannot-read-directory";
    case EntryKind::LISTING_CUT:
      return "listing-cut";
    case EntryKind::VANISHED:
      return "vanished";
    case EntryKind::NOT_RETRIED:
      return "not-tried-again";
  }
  return "none";
}

}  // namespace dunor
