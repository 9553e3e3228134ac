/*
 * Checks the text forms of modes, times and sizes, the parsing of dates, and the path and time
 * filters, mostly by running tables of inputs against exact expected results. The output functions
 * write into buffers owned by the caller, so several tests also watch the bytes around the result
 * or pass a buffer that is too small. Tests that depend on the calendar run under a fixture that
 * swaps the process-wide TZ variable and puts it back afterwards, since a leftover zone would leak
 * into later tests.
 */
#include "archive/listing.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace dunor {
namespace {

// Runs the body under another local time zone, so that any use of local time
// instead of UTC would show.
class InOtherTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // The text must be copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (tz) saved_ = tz;
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    // The C library caches the zone, and localtime_r is not required to look at TZ again, so the
    // change is applied explicitly here and once more on restore.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Keeps an unset TZ apart from an empty one, which the C library treats differently; saved_ is
  // empty in both cases.
  bool had_tz_ = false;
  std::string saved_;
};

TEST(FormatMode, Table) {
  struct Case {
    int is_dir;
    uint32_t mode;
    const char* text;
  };
  // A set-id or sticky bit takes over the execute column: lower case if the execute bit is set
  // too, upper case if not, so 04755 gives "rws" but 04644 gives "rwS". The first character
  // depends on is_dir alone, where any nonzero value such as 7 counts, and not on file type bits
  // in the mode, as 0100644 shows.
  const Case cases[] = {
      {1, 0755, "drwxr-xr-x"},
      {0, 04755, "-rwsr-xr-x"},
      {0, 04644, "-rwSr--r--"},
      {0, 02750, "-rwxr-s---"},
      {1, 01777, "drwxrwxrwt"},
      {1, 01776, "drwxrwxrwT"},
      {0, 0, "----------"},
      {7, 0, "d---------"},
      {0, 0777, "-rwxrwxrwx"},
      {0, 07777, "-rwsrwsrwt"},
      {0, 07000, "---S--S--T"},
      {0, 02010, "------s---"},
      {0, 0400, "-r--------"},
      {0, 0001, "---------x"},
      {0, 0100644, "-rw-r--r--"},
      {1, 0xFFFFF000u | 0755, "drwxr-xr-x"},  // bits above 0xFFF are ignored
  };
  for (const Case& c : cases) {
    char out[12];
    // A nonzero filler makes a missing terminator visible, which a zeroed buffer would hide.
    memset(out, '#', sizeof out);
    format_mode(c.is_dir, c.mode, out);
    EXPECT_STREQ(out, c.text) << std::oct << c.mode;
    EXPECT_EQ(out[11], '#');  // exactly 11 bytes written
  }
}

TEST_F(InOtherTimeZone, FormatTimeIsUtc) {
  struct Case {
    int64_t t;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1704450030, "2024-01-05 10:20:30 UTC"},
      {1720000000, "2024-07-03 09:46:40 UTC"},  // summer time where the zone has it
      {-1, "1969-12-31 23:59:59 UTC"},
      {253402300799, "9999-12-31 23:59:59 UTC"},
      {INT64_MAX, "-"},
      {INT64_MIN, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    char out[64];
    EXPECT_EQ(format_time(c.t, out, sizeof out), strlen(c.text));
    EXPECT_STREQ(out, c.text);
  }
  // The full text needs 23 characters and a terminator. Too little room gives length 0 and an
  // empty string rather than a cut-off date.
  char small[10];
  EXPECT_EQ(format_time(0, small, sizeof small), 0u);
  EXPECT_STREQ(small, "");
}

TEST(FormatSize, Table) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // The unit is chosen from the exact byte count, then the value is rounded to one decimal. TiB is
  // the largest unit, so 2^50 bytes stay at 1024.0 TiB.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // below 1024 KiB before rounding
      {1048576, "1.0 MiB"},
      {1000000000, "953.7 MiB"},
      {1ull << 30, "1.0 GiB"},
      {1ull << 40, "1.0 TiB"},
      {1ull << 50, "1024.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const Case& c : cases) {
    char out[32];
    EXPECT_EQ(format_size(c.bytes, out, sizeof out), out);
    EXPECT_STREQ(out, c.text) << c.bytes;
  }
  // Unlike format_time, a short buffer here keeps what fits: three characters of "1.5 KiB" and the
  // terminator.
  char small[4];
  EXPECT_STREQ(format_size(1536, small, sizeof small), "1.5");
}

TEST_F(InOtherTimeZone, ParseDate) {
  struct Case {
    const char* text;
    int rc;
    int64_t t;      // plain
    int64_t t_end;  // with the end-of-day flag
  };
  // With the flag set, a bare date means its last second: 1704412800 + 86399 = 1704499199. A text
  // with a time of day ignores the flag. Fields have fixed widths and nothing may precede or
  // follow them, and years before 1970 are refused.
  const Case cases[] = {
      {"2024-01-05", 0, 1704412800, 1704499199},
      {"2024-01-05T10:20:30", 0, 1704450030, 1704450030},
      {"2024-01-05 10:20:30", 0, 1704450030, 1704450030},
      {"2024-02-29", 0, 1709164800, 1709251199},
      {"1970-01-01", 0, 0, 86399},
      {"1970-01-01 00:00:00", 0, 0, 0},
      {"9999-12-31 23:59:59", 0, 253402300799, 253402300799},
      {"2024-07-03 09:46:40", 0, 1720000000, 1720000000},
      {"2023-02-29", -1, 0, 0},
      {"2024-04-31", -1, 0, 0},
      {"1969-12-31", -1, 0, 0},
      {"2024-1-05", -1, 0, 0},
      {"2024-01-05 24:00:00", -1, 0, 0},
      {"2024-01-05X10:20:30", -1, 0, 0},
      {"2024-01-05t10:20:30", -1, 0, 0},
      {"2024-13-01", -1, 0, 0},
      {"2024-00-10", -1, 0, 0},
      {"2024-01-00", -1, 0, 0},
      {"2024-01-32", -1, 0, 0},
      {"2024-01-05 10:60:00", -1, 0, 0},
      {"2024-01-05 10:00:60", -1, 0, 0},
      {"2024/01/05", -1, 0, 0},
      {"+024-01-05", -1, 0, 0},
      {"2024-01-05 10-20-30", -1, 0, 0},
      {"2024-01-05 10:20:3", -1, 0, 0},
      {"2024-01-05 10:20:300", -1, 0, 0},
      {" 2024-01-05", -1, 0, 0},
      {"10000-01-01", -1, 0, 0},
      {"", -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (int end = 0; end < 2; ++end) {
      // The sentinel matches no expected result, so it proves that a refused text leaves the
      // output untouched.
      int64_t t = -12345;
      EXPECT_EQ(parse_date(c.text, end, &t), c.rc);
      EXPECT_EQ(t, c.rc == 0 ? (end ? c.t_end : c.t) : -12345);
    }
  }
  int64_t t = -12345;
  EXPECT_EQ(parse_date(nullptr, 0, &t), -1);
}

TEST(PathFilter, Table) {
  struct Case {
    const char* filter;
    const char* path;
    int match;
  };
  // A filter matches a whole path or a leading run of complete components, so "docs" takes
  // "docs/a/b" but not "docs2". Trailing slashes on the filter don't count, which reduces "/" to
  // the empty filter that matches everything, even an empty path.
  const Case cases[] = {
      {"docs", "docs", 1},    {"docs", "docs/a/b", 1}, {"docs", "docs2", 0},  {"docs/", "docs", 1},
      {"docs/", "docs/x", 1}, {"docs//", "docs/x", 1}, {"docs/", "docs2", 0}, {"", "anything", 1},
      {"/", "x", 1},          {"///", "", 1},          {"docs", "doc", 0},    {"docs", "", 0},
      {"a/b", "a/b/c", 1},    {"a/b", "a/bc", 0},      {"a/b", "a", 0},       {"docs", "Docs", 0},
      {"a/b/", "a/b/", 1},    {"x", "y/x", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_filter_match(c.filter, c.path), c.match)
        << "filter '" << c.filter << "' path '" << c.path << "'";
  }
}

TEST(PathFilter, MatchesAny) {
  const char* const list[] = {"x", "docs/"};
  // No filters at all means no restriction, whereas a count of -1 matches nothing, even though
  // "docs/" in the list would accept "docs".
  EXPECT_EQ(path_matches_any("anything", nullptr, 0), 1);
  EXPECT_EQ(path_matches_any("docs", list, -1), 0);
  EXPECT_EQ(path_matches_any("docs/a", list, 2), 1);
  EXPECT_EQ(path_matches_any("x/y", list, 2), 1);
  EXPECT_EQ(path_matches_any("docs/a", list, 1), 0);  // only the first filter
  EXPECT_EQ(path_matches_any("y", list, 2), 0);
  const char* const all[] = {"nope", ""};
  EXPECT_EQ(path_matches_any("y", all, 2), 1);
}

TEST_F(InOtherTimeZone, TimeFilter) {
  EXPECT_EQ(time_filter_active(nullptr), 0);
  struct Active {
    TimeFilter f;
    int active;
  };
  // A negative bound is unset, whatever its value, while 0 is a real bound at the epoch. For the
  // year, 0 means unset.
  const Active actives[] = {
      {{-1, -1, 0}, 0}, {{-5, -7, 0}, 0},    {{0, -1, 0}, 1},
      {{-1, 0, 0}, 1},  {{-1, -1, 1970}, 1}, {{100, 200, 0}, 1},
  };
  for (const Active& a : actives) {
    EXPECT_EQ(time_filter_active(&a.f), a.active)
        << a.f.since << " " << a.f.until << " " << a.f.year;
  }

  struct Match {
    TimeFilter f;
    int64_t t;
    int match;
  };
  // Both bounds are inclusive and the year is taken in UTC. With no year set, even INT64_MIN
  // passes, because no calendar date has to be worked out.
  const Match matches[] = {
      {{100, 200, 0}, 99, 0},
      {{100, 200, 0}, 100, 1},
      {{100, 200, 0}, 200, 1},
      {{100, 200, 0}, 201, 0},
      {{100, 200, 1970}, 150, 1},
      {{-1, -1, 1970}, 31535999, 1},  // 1970-12-31 23:59:59 UTC
      {{-1, -1, 1970}, 31536000, 0},  // 1971-01-01 00:00:00 UTC
      {{-1, -1, 1970}, -1, 0},        // 1969
      {{-1, -1, 1971}, 31536000, 1},
      {{-1, -1, 2024}, 1704067199, 0},  // 2023-12-31 23:59:59 UTC
      {{-1, -1, 2024}, 1704067200, 1},  // 2024-01-01 00:00:00 UTC, still 2023 in the local zone
      {{-1, -1, 2024}, INT64_MAX, 0},   // no calendar date
      {{0, -1, 0}, -1, 0},
      {{0, -1, 0}, 0, 1},
      {{-1, 0, 0}, 1, 0},
      {{-1, -1, 0}, INT64_MIN, 1},
  };
  for (const Match& m : matches) {
    EXPECT_EQ(time_filter_match(&m.f, m.t), m.match)
        << m.f.since << " " << m.f.until << " " << m.f.year << " t=" << m.t;
  }
  EXPECT_EQ(time_filter_match(nullptr, INT64_MIN), 1);
  EXPECT_EQ(time_filter_match(nullptr, 42), 1);
}

}  // namespace
}  // namespace dunor
