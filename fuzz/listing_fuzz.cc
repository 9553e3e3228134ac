// The listing fields on arbitrary values and texts, held to the rules
// applied here from scratch, with calendar arithmetic of its own (days from
// and to a civil date) rather than the C library's:
//   - parse_date: exactly "YYYY-MM-DD" or "YYYY-MM-DD hh:mm:ss" ('T' also
//     between), years 1970 to 9999, real dates only, the day's last second
//     with the end-of-day flag and no time given;
//   - path_filter_match and path_matches_any;
//   - time_filter_active and time_filter_match (years in UTC);
//   - format_mode exactly, format_time exactly for four-digit years, and
//     format_time and format_size never writing past the size given.
//
// Input: a selector byte, then the values of the chosen function.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/listing.h"
#include "fuzz_support.h"

using namespace dunor;
using namespace dunor::fuzz;

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The UTC year of t, or false when the C library could not express it (a
// tm_year outside int).
bool utc_year(int64_t t, int64_t* year) {
  int64_t m, d;
  civil_from_days(floor_div(t, 86400), year, &m, &d);
  return *year - 1900 >= INT_MIN && *year - 1900 <= INT_MAX;
}

bool digits(const std::string& s, std::initializer_list<int> at) {
  for (int i : at)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int num(const std::string& s, int from, int len) {
  return std::stoi(s.substr(from, len));
}

int parse_date_reference(const std::string& s, int end_of_day, int64_t* out) {
  if (s.size() != 10 && s.size() != 19) return -1;
  if (s[4] != '-' || s[7] != '-' || !digits(s, {0, 1, 2, 3, 5, 6, 8, 9})) return -1;
  int hh = 0, mi = 0, ss = 0;
  if (s.size() == 19) {
    if ((s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':' ||
        !digits(s, {11, 12, 14, 15, 17, 18}))
      return -1;
    hh = num(s, 11, 2), mi = num(s, 14, 2), ss = num(s, 17, 2);
  }
  const int y = num(s, 0, 4), m = num(s, 5, 2), d = num(s, 8, 2);
  if (y < 1970 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31 || hh > 23 || mi > 59 || ss > 59)
    return -1;
  static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[m - 1] + (m == 2 && leap)) return -1;
  int64_t t = days_from_civil(y, m, d) * 86400 + hh * 3600 + mi * 60 + ss;
  if (s.size() == 10 && end_of_day) t += 86399;
  *out = t;
  return 0;
}

int path_filter_reference(const std::string& filter, const std::string& path) {
  std::string f = filter;
  while (!f.empty() && f.back() == '/') f.pop_back();
  if (f.empty()) return 1;
  if (path.compare(0, f.size(), f) != 0 || path.size() < f.size()) return 0;
  return path.size() == f.size() || path[f.size()] == '/';
}

void check_dates(FuzzInput& in) {
  const int end_of_day = in.u8() & 1;
  HeapString text(in.rest());
  int64_t got = -77, want = -77;
  const int rc = parse_date(text.c_str(), end_of_day, &got);
  const int wrc = parse_date_reference(text.c_str(), end_of_day, &want);
  FUZZ_CHECK(rc == wrc);
  FUZZ_CHECK(got == want);
}

void check_paths(FuzzInput& in) {
  const int count = static_cast<int>(in.u8() % 8) - 2;  // -2 to 5
  std::vector<std::string> filters;
  for (int i = 0; i < (count > 0 ? count : 0); ++i) {
    HeapString f(in.sized_bytes(64));
    filters.push_back(f.c_str());
  }
  HeapString path(in.rest());
  std::vector<const char*> ptrs;
  int any = count == 0 ? 1 : 0;
  for (const std::string& f : filters) {
    ptrs.push_back(f.c_str());
    const int m = path_filter_match(f.c_str(), path.c_str());
    FUZZ_CHECK(m == path_filter_reference(f, path.c_str()));
    any |= m;
  }
  FUZZ_CHECK(path_matches_any(path.c_str(), ptrs.empty() ? nullptr : ptrs.data(), count) == any);
}

void check_times(FuzzInput& in) {
  TimeFilter tf;
  tf.since = static_cast<int64_t>(in.u64());
  tf.until = static_cast<int64_t>(in.u64());
  tf.year = static_cast<int32_t>(in.u32());
  const int64_t t = static_cast<int64_t>(in.u64());
  if (in.u8() & 1) {
    FUZZ_CHECK(time_filter_active(nullptr) == 0);
    FUZZ_CHECK(time_filter_match(nullptr, t) == 1);
    return;
  }
  FUZZ_CHECK(time_filter_active(&tf) == (tf.since >= 0 || tf.until >= 0 || tf.year != 0));
  int want = 1;
  if (tf.since >= 0 && t < tf.since) want = 0;
  if (tf.until >= 0 && t > tf.until) want = 0;
  if (want && tf.year != 0) {
    int64_t y;
    if (!utc_year(t, &y) || y != tf.year) want = 0;
  }
  FUZZ_CHECK(time_filter_match(&tf, t) == want);
}

void check_formats(FuzzInput& in) {
  const int is_dir = in.u8() & 1;
  const uint32_t mode = in.u32();
  char m[16];
  std::memset(m, 'x', sizeof m);
  format_mode(is_dir, mode, m);
  std::string want = is_dir ? "d" : "-";
  for (int i = 0; i < 9; ++i) want += (mode >> (8 - i)) & 1 ? "rwxrwxrwx"[i] : '-';
  if (mode & 0x800) want[3] = (mode & 0x40) ? 's' : 'S';
  if (mode & 0x400) want[6] = (mode & 0x08) ? 's' : 'S';
  if (mode & 0x200) want[9] = (mode & 0x01) ? 't' : 'T';
  FUZZ_CHECK(std::memcmp(m, want.c_str(), 11) == 0);
  FUZZ_CHECK(m[11] == 'x');

  const int64_t t = static_cast<int64_t>(in.u64());
  const size_t tsize = in.u8() % 48;
  std::vector<char> tbuf(tsize + 8, 'x');
  const size_t n = format_time(t, tsize ? tbuf.data() : nullptr, tsize);
  for (size_t i = tsize; i < tbuf.size(); ++i) FUZZ_CHECK(tbuf[i] == 'x');
  if (tsize) {
    // The count is the formatting function's: snprintf's "-" counts even
    // where only the terminating zero fitted.
    FUZZ_CHECK(std::strlen(tbuf.data()) < tsize);
    if (n < tsize) FUZZ_CHECK(std::strlen(tbuf.data()) == n);
  } else {
    FUZZ_CHECK(n == 0);
  }
  int64_t y, mo, d;
  civil_from_days(floor_div(t, 86400), &y, &mo, &d);
  if (tsize >= 24 && y >= 1000 && y <= 9999) {
    const int64_t s = t - floor_div(t, 86400) * 86400;
    char expect[64];
    std::snprintf(expect, sizeof expect, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC",
                  static_cast<long long>(y), static_cast<long long>(mo), static_cast<long long>(d),
                  static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                  static_cast<long long>(s % 60));
    FUZZ_CHECK(std::strcmp(tbuf.data(), expect) == 0);
  }

  const uint64_t bytes = in.u64() >> (in.u8() % 64);
  const size_t ssize = 1 + in.u8() % 32;
  std::vector<char> sbuf(ssize + 8, 'x');
  FUZZ_CHECK(format_size(bytes, sbuf.data(), ssize) == sbuf.data());
  for (size_t i = ssize; i < sbuf.size(); ++i) FUZZ_CHECK(sbuf[i] == 'x');
  FUZZ_CHECK(std::strlen(sbuf.data()) < ssize);
  if (ssize == 32 && bytes < 1024)
    FUZZ_CHECK(std::string(sbuf.data()) == std::to_string(bytes) + " B");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  switch (in.u8() % 4) {
    case 0:
      check_dates(in);
      break;
    case 1:
      check_paths(in);
      break;
    case 2:
      check_times(in);
      break;
    default:
      check_formats(in);
      break;
  }
  return 0;
}
