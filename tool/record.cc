// The refresh record: its text form, the attribute calls, the comparison
// with a file as it is now, and the messages that speak of it.
//
// The parser is a strict reader of the one form record_format writes: it
// walks the value left to right, literal by literal and field by field, and
// accepts it only when the last field ends exactly at the end of the value.
// So a value parses if and only if it is the formatted text of the record it
// parses to.
#include "record.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "support/support.h"

namespace dunor {
namespace {

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The loop stops at the first character that is not a digit, a NUL included, so a shorter
// terminated string is not read past its end. The last test then refuses a longer one.
bool is_digest_text(const char* hex) {
  for (size_t i = 0; i < SHA256_HEX_SIZE - 1; ++i) {
    if (!is_lower_hex(hex[i])) return false;
  }
  return hex[SHA256_HEX_SIZE - 1] == '\0';
}

// A read position in the value being parsed.
struct Cursor {
  // The value carries no NUL, so every read is bounded by `end`, one past the last byte, and `at`
  // never passes it.
  const char* at;
  const char* end;
};

// The bytes left are counted before memcmp, which would otherwise read past the value. On a
// mismatch the cursor stays where it was.
bool take_literal(Cursor& c, const char* literal) {
  const size_t n = strlen(literal);
  if (static_cast<size_t>(c.end - c.at) < n || memcmp(c.at, literal, n) != 0) return false;
  c.at += n;
  return true;
}

// A decimal number in its shortest form, with a minus sign only when
// `signed_ok` and the number is not 0, that fits a signed 64-bit integer.
bool take_number(Cursor& c, bool signed_ok, int64_t* out) {
  bool negative = false;
  if (signed_ok && c.at < c.end && *c.at == '-') {
    negative = true;
    ++c.at;
  }
  const char* digits = c.at;
  // The negative side reaches one further: 2^63 is allowed after a minus sign, 2^63 - 1 without
  // one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  while (c.at < c.end && *c.at >= '0' && *c.at <= '9') {
    const unsigned digit = static_cast<unsigned>(*c.at - '0');
    // Tested before multiplying, so that `magnitude` cannot wrap. With the positive limit
    // 9223372036854775807 and 922337203685477580 read so far, a next digit 7 gives a bound of
    // 922337203685477580 and passes; an 8 gives 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
    ++c.at;
  }
  const size_t count = static_cast<size_t>(c.at - digits);
  // Refuses an empty field, "007" and "-0", while a plain "0" passes. `*out` is set only after
  // this. The negation there is done unsigned, because 2^63 has no positive int64_t to negate.
  if (count == 0 || (digits[0] == '0' && count > 1) || (negative && magnitude == 0)) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Copies while it checks, so a failure can leave `out` partly filled; record_parse therefore hands
// it a local record.
bool take_digest(Cursor& c, char out[SHA256_HEX_SIZE]) {
  const size_t n = SHA256_HEX_SIZE - 1;
  if (static_cast<size_t>(c.end - c.at) < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!is_lower_hex(c.at[i])) return false;
    out[i] = c.at[i];
  }
  out[n] = '\0';
  c.at += n;
  return true;
}

// Exactly nine decimal digits.
bool take_nanoseconds(Cursor& c, int32_t* out) {
  if (c.end - c.at < 9) return false;
  // Nine digits reach at most 999999999, which fits an int32_t, so no overflow test is needed.
  // Leading zeros count here: "000000005" is 5.
  int32_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (c.at[i] < '0' || c.at[i] > '9') return false;
    value = value * 10 + (c.at[i] - '0');
  }
  c.at += 9;
  *out = value;
  return true;
}

// Linux gives both names the same number, so as two case labels of one switch they would not
// compile.
bool is_unsupported(int err) {
  return err == ENOTSUP || err == EOPNOTSUPP;
}

}  // namespace

// Copies 64 characters unchecked: `sha256_hex` must have that many. Ranges are checked only when
// record_format writes the record.
RefreshRecord record_make(const char* sha256_hex, const struct stat& st, time_t refreshed) {
  RefreshRecord r{};
  memcpy(r.sha256, sha256_hex, SHA256_HEX_SIZE - 1);
  r.sha256[SHA256_HEX_SIZE - 1] = '\0';
  r.size = st.st_size;
  r.mtime_sec = st.st_mtim.tv_sec;
  r.mtime_nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  r.refreshed = refreshed;
  return r;
}

int record_format(const RefreshRecord& record, char out[RECORD_VALUE_SIZE]) {
  if (!is_digest_text(record.sha256) || record.size < 0 || record.mtime_nsec < 0 ||
      record.mtime_nsec > 999999999) {
    return -1;
  }
  // Seconds and nanoseconds are written as the two fields they are, not as one decimal fraction:
  // half a second before 1970 is tv_sec -1 and tv_nsec 500000000, written "-1.500000000".
  const int n =
      snprintf(out, RECORD_VALUE_SIZE,
               "%s sha256=%s size=%" PRId64 " mtime=%" PRId64 ".%09" PRId32 " refreshed=%" PRId64,
               RECORD_VERSION, record.sha256, record.size, record.mtime_sec, record.mtime_nsec,
               record.refreshed);
  // snprintf returns the length the whole text needs, so a cut text shows as more than
  // RECORD_VALUE_MAX. The longest record just fits: 48 characters of version word and labels, 64
  // of digest, 19 of size, 20 + 1 + 9 of mtime and 20 of refreshed make 180.
  return n > 0 && static_cast<size_t>(n) <= RECORD_VALUE_MAX ? n : -1;
}

int record_parse(const char* value, size_t length, RefreshRecord* record) {
  if (length > RECORD_VALUE_MAX) return -1;
  Cursor c{value, value + length};
  RefreshRecord r{};
  // The && chain runs left to right and stops at the first mismatch, so each step starts where the
  // one before it ended. The size takes no minus sign, as record_format refuses a negative one;
  // the final test refuses trailing bytes, such as a newline.
  const bool ok = take_literal(c, RECORD_VERSION) && take_literal(c, " sha256=") &&
                  take_digest(c, r.sha256) && take_literal(c, " size=") &&
                  take_number(c, false, &r.size) && take_literal(c, " mtime=") &&
                  take_number(c, true, &r.mtime_sec) && take_literal(c, ".") &&
                  take_nanoseconds(c, &r.mtime_nsec) && take_literal(c, " refreshed=") &&
                  take_number(c, true, &r.refreshed) && c.at == c.end;
  if (!ok) return -1;
  *record = r;
  return 0;
}

namespace record_detail {

RecordReadResult record_read_with(GetAttrFn get, int fd, RefreshRecord* record) {
  // One byte more than the longest record, so that a longer value is seen
  // as such rather than cut to a record's length.
  char value[RECORD_VALUE_MAX + 1];
  ssize_t n;
  do {
    n = get(fd, RECORD_ATTR_NAME, value, sizeof value);
  } while (n < 0 && errno == EINTR);
  // errno is still the one from the failed call when RECORD_READ_ERROR is returned, and the caller
  // reports it.
  if (n < 0) {
    if (errno == ENODATA) return RECORD_ABSENT;
    if (errno == ERANGE) return RECORD_UNPARSABLE;  // longer than any record
    if (is_unsupported(errno)) return RECORD_UNSUPPORTED;
    return RECORD_READ_ERROR;
  }
  // An empty value (n is 0) fails at the version word and counts as unparsable, not as absent.
  return record_parse(value, static_cast<size_t>(n), record) == 0 ? RECORD_FOUND
                                                                  : RECORD_UNPARSABLE;
}

RecordWriteResult record_write_with(SetAttrFn set, int fd, const RefreshRecord& record) {
  char value[RECORD_VALUE_SIZE];
  const int n = record_format(record, value);
  if (n < 0) {
    // record_format sets no errno, and callers build their message from it after
    // RECORD_WRITE_FAILED.
    errno = EINVAL;
    return RECORD_WRITE_FAILED;
  }
  int rc;
  do {
    // The length leaves out the NUL, which the parser would refuse. Flags of 0 create the
    // attribute or replace it.
    rc = set(fd, RECORD_ATTR_NAME, value, static_cast<size_t>(n), 0);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return RECORD_WRITTEN;
  return is_unsupported(errno) ? RECORD_NOT_SUPPORTED : RECORD_WRITE_FAILED;
}

}  // namespace record_detail

RecordReadResult record_read(int fd, RefreshRecord* record) {
  return record_detail::record_read_with(::fgetxattr, fd, record);
}

RecordWriteResult record_write(int fd, const RefreshRecord& record) {
  return record_detail::record_write_with(::fsetxattr, fd, record);
}

// The text starts with a blank because refresh() appends it directly to its success line, where an
// empty suffix adds nothing.
void record_no_record_suffix(int err, char* out, size_t size) {
  snprintf(out, size, " (no record: %s)", strerror(err));
}

// Size and time are judged before the digest, so a file whose time moved is RECORD_MODIFIED even
// if its bytes are the same. take_record relies on this order: it passes the record's own digest
// to test size and time alone.
RecordVerdict record_compare(const RefreshRecord* record, const struct stat& st,
                             const char* sha256_hex) {
  if (!record) return RECORD_NONE;
  if (record->size != st.st_size || record->mtime_sec != st.st_mtim.tv_sec ||
      record->mtime_nsec != st.st_mtim.tv_nsec) {
    return RECORD_MODIFIED;
  }
  return strcmp(record->sha256, sha256_hex) == 0 ? RECORD_MATCHES : RECORD_SILENT_CHANGE;
}

bool record_refresh_due(const RefreshRecord* record, const struct stat& st, time_t now,
                        long long days) {
  if (!record || days <= 0) return true;
  if (record->size != st.st_size || record->mtime_sec != st.st_mtim.tv_sec ||
      record->mtime_nsec != st.st_mtim.tv_nsec) {
    return true;
  }
  // Whole days are compared: with `days` 7, an age of 604799 seconds divides to 6 and is not due,
  // while 604800 divides to 7 and is.
  int64_t age;
  // `refreshed` can be any 64-bit number the parser accepted, so the subtraction itself may
  // overflow; that counts as due, like a negative age.
  if (__builtin_sub_overflow(static_cast<int64_t>(now), record->refreshed, &age) || age < 0)
    return true;
  // age < days * 86400, without the product's overflow.
  return age / 86400 >= days;
}

void record_date(int64_t seconds, char out[RECORD_DATE_SIZE]) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (gmtime_r(&t, &tm) && strftime(out, RECORD_DATE_SIZE, "%Y-%m-%d %H:%M:%S UTC", &tm) != 0)
    return;
  // Reached when the year does not fit struct tm or strftime returns 0, which leaves `out`
  // unspecified; the whole text is written anew.
  snprintf(out, RECORD_DATE_SIZE, "@%" PRId64 " UTC", seconds);
}

// Writes straight to the stream, as the other functions below do, so a caller with a progress line
// must erase it first, as check_with_record does.
void report_silent_change(const char* path, const RefreshRecord& record, const char* sha256_now) {
  char date[RECORD_DATE_SIZE];
  record_date(record.refreshed, date);
  fprintf(stderr,
          "%s: %s changed since its refresh of %s without being modified; not rewritten\n"
          "  sha256 recorded: %s\n  sha256 now:      %s\n",
          program_name, path, date, record.sha256, sha256_now);
}

void report_read_twice(const char* path) {
  fprintf(stderr, "%s: %s read differently twice; not rewritten\n", program_name, path);
}

// `err` is a parameter because the caller saves errno before erasing the progress line, which may
// change it.
void report_record_unreadable(const char* path, int err) {
  fprintf(stderr, "%s: cannot read the record of %s: %s\n", program_name, path, strerror(err));
}

void report_records_unsupported(const char* path) {
  fprintf(stderr,
          "note: %s is on a file system without user extended attributes; no records are read "
          "or written there\n",
          path);
}

// take_record and store_record share one `notes` through RefreshMemory. In a walk over several
// such file systems only the first path met is named.
void note_records_unsupported(const char* path, RecordNotes* notes) {
  if (notes->unsupported_noted) return;
  report_records_unsupported(path);
  notes->unsupported_noted = true;
}

void print_check_matches(const char* path, long long size, const char* sha256_hex,
                         const RefreshRecord& record) {
  char date[RECORD_DATE_SIZE];
  record_date(record.refreshed, date);
  printf("%s: %lld bytes, sha256 %s, matches its record of %s\n", path, size, sha256_hex, date);
}

void print_check_no_record(const char* path, long long size, const char* sha256_hex) {
  printf("%s: %lld bytes, sha256 %s, no record\n", path, size, sha256_hex);
}

void print_check_modified(const char* path, long long size, const char* sha256_hex,
                          const RefreshRecord& record) {
  char date[RECORD_DATE_SIZE];
  record_date(record.refreshed, date);
  printf("%s: %lld bytes, sha256 %s, modified since its record of %s\n", path, size, sha256_hex,
         date);
}

// take_record calls this for a file that is not due, before any of its data is read or written.
void print_skipped_recent(const char* path, const RefreshRecord& record) {
  char date[RECORD_DATE_SIZE];
  record_date(record.refreshed, date);
  printf("skipped (refreshed %s): %s\n", date, path);
}

}  // namespace dunor
