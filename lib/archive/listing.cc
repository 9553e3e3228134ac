// Listing fields. Calendar conversions go through timegm and gmtime_r only,
// so that a listing reads the same in every time zone.
#include "archive/listing.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace dunor {

namespace {

// Comparing with '0' and '9' directly keeps the test independent of the locale and defined for
// negative char values, which isdigit is not.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal number of the digits text[at] to text[at + n - 1].
int digits(const char* text, int at, int n) {
  // Nothing is checked here: parse_date has already tested every position it passes. At most four
  // digits are read, so v cannot overflow.
  int v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
  return v;
}

}  // namespace

void format_mode(int is_dir, uint32_t mode, char* out) {
  static const char letters[] = "rwxrwxrwx";
  out[0] = is_dir ? 'd' : '-';
  // Position i tests bit 8 - i, from owner read down to others' execute: mode 0755 gives
  // "rwxr-xr-x".
  for (int i = 0; i < 9; ++i) out[i + 1] = (mode & (1u << (8 - i))) ? letters[i] : '-';
  // The special bits share the execute columns, so they must overwrite what the loop wrote. Lower
  // case means execute is set too: 04755 starts "rws", 04644 starts "rwS".
  if (mode & 0x800) out[3] = (mode & 0x40) ? 's' : 'S';
  if (mode & 0x400) out[6] = (mode & 0x08) ? 's' : 'S';
  if (mode & 0x200) out[9] = (mode & 0x01) ? 't' : 'T';
  out[10] = '\0';
}

size_t format_time(int64_t t, char* out, size_t size) {
  if (size == 0) return 0;
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (!gmtime_r(&tt, &tm)) {
    int n = snprintf(out, size, "-");
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  size_t n = strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &tm);
  // strftime leaves the buffer's contents undefined when the text does not
  // fit; hand back a string all the same.
  if (n == 0) out[0] = '\0';
  return n;
}

char* format_size(uint64_t bytes, char* out, size_t size) {
  if (bytes < 1024) {
    snprintf(out, size, "%llu B", static_cast<unsigned long long>(bytes));
    return out;
  }
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int divisions = 0;
  // At least one division always happens, since bytes is 1024 or more here, so divisions - 1 is a
  // valid index. 1048576 becomes 1024.0, goes round again and prints as "1.0 MiB".
  do {
    v *= 1.0 / 1024.0;
    ++divisions;
  } while (v >= 1024.0 && divisions < 4);
  snprintf(out, size, "%.1f %s", v, units[divisions - 1]);
  return out;
}

int parse_date(const char* text, int end_of_day, int64_t* out) {
  if (!text) return -1;
  size_t len = strlen(text);
  // Fixing the length first keeps every constant index below inside the string.
  if (len != 10 && len != 19) return -1;
  if (text[4] != '-' || text[7] != '-') return -1;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(text[i])) return -1;
  int hour = 0, minute = 0, second = 0;
  if (len == 19) {
    if (text[10] != 'T' && text[10] != ' ') return -1;
    if (text[13] != ':' || text[16] != ':') return -1;
    for (int i : {11, 12, 14, 15, 17, 18})
      if (!is_digit(text[i])) return -1;
    hour = digits(text, 11, 2);
    minute = digits(text, 14, 2);
    second = digits(text, 17, 2);
  }
  int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  // A day up to 31 passes here whatever the month; the conversion back further down settles the
  // month's real length.
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 59)
    return -1;

  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t t = timegm(&tm);
  // As a time, -1 would be the last second of 1969, and years before 1970 are already refused, so
  // here it can only mean failure.
  if (t == static_cast<time_t>(-1)) return -1;
  // Converting back refuses what timegm would carry over (February 30
  // becomes March 1 or 2).
  struct tm back;
  if (!gmtime_r(&t, &back)) return -1;
  if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
      back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second)
    return -1;
  int64_t v = static_cast<int64_t>(t);
  // 86399 is 24 * 3600 - 1, which turns midnight into 23:59:59 and lets an inclusive upper bound
  // cover the whole day.
  if (len == 10 && end_of_day) v += 86399;
  *out = v;
  return 0;
}

int path_filter_match(const char* filter, const char* path) {
  size_t n = strlen(filter);
  while (n > 0 && filter[n - 1] == '/') --n;
  if (n == 0) return 1;
  // A path shorter than n differs at its terminator, so path[n] is only read when it lies within
  // the string or on its end.
  if (strncmp(path, filter, n) != 0) return 0;
  return (path[n] == '\0' || path[n] == '/') ? 1 : 0;
}

int path_matches_any(const char* path, const char* const* filters, int32_t count) {
  if (count == 0) return 1;
  for (int32_t i = 0; i < count; ++i)
    if (path_filter_match(filters[i], path)) return 1;
  return 0;
}

int time_filter_active(const TimeFilter* filter) {
  if (!filter) return 0;
  // A bound of 0 counts as set, because only negative values mean no bound.
  return (filter->since >= 0 || filter->until >= 0 || filter->year != 0) ? 1 : 0;
}

int time_filter_match(const TimeFilter* filter, int64_t t) {
  if (!filter) return 1;
  if (filter->since >= 0 && t < filter->since) return 0;
  if (filter->until >= 0 && t > filter->until) return 0;
  if (filter->year != 0) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (!gmtime_r(&tt, &tm)) return 0;
    // tm_year is widened before 1900 is added, since a far-off time could overflow an int.
    if (static_cast<int64_t>(tm.tm_year) + 1900 != filter->year) return 0;
  }
  return 1;
}

}  // namespace dunor
