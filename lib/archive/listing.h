// The text fields and selection filters of an archive listing: permission
// string, time and size texts, a parser for dates given by a user, and the
// path and time filters. Free functions on plain values sharing no state.
// Times are seconds since 1970-01-01 00:00:00 UTC in signed 64 bits; every
// conversion to or from calendar dates is done in UTC, never local time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dunor {

// Selection by modification time, given by the caller. Both bounds are
// inclusive.
struct TimeFilter {
  int64_t since;  // earliest accepted time; negative: no lower bound
  int64_t until;  // latest accepted time; negative: no upper bound
  int32_t year;   // accepted calendar year (UTC); 0: any year
};

// Fills out (at least 11 bytes) with the ten-character permission string of
// the low 12 mode bits, "drwxr-xr-x" style, with s/S, s/S and t/T for
// set-user-id, set-group-id and sticky, and a terminating zero.
void format_mode(int is_dir, uint32_t mode, char* out);

// Writes the time as "YYYY-MM-DD hh:mm:ss UTC", or "-" when it has no
// calendar date. Returns the number of characters written, as strftime (or
// snprintf for "-") reports it; a buffer too small gives 0 and an empty
// string.
size_t format_time(int64_t t, char* out, size_t size);

// Writes "%llu B" below 1024, else "%.1f KiB/MiB/GiB/TiB" (TiB at most).
// Returns out.
char* format_size(uint64_t bytes, char* out, size_t size);

// Parses "YYYY-MM-DD" or "YYYY-MM-DD hh:mm:ss" ('T' also allowed between
// date and time) as UTC, years 1970 to 9999; dates that do not exist (Feb
// 30) are refused. With end_of_day and the date-only form, the time is the
// day's last second. Returns 0 with *out set, or -1 (*out untouched).
int parse_date(const char* text, int end_of_day, int64_t* out);

// 1 when the filter selects the path: the path is the filter (trailing '/'s
// ignored) or lies below it. An empty filter, or one of only '/', selects
// every path. "docs" selects "docs" and "docs/a" but not "docs2".
int path_filter_match(const char* filter, const char* path);

// 1 when some filter of the list selects the path. A count of 0 selects
// every path; a negative count selects none.
int path_matches_any(const char* path, const char* const* filters, int32_t count);

// 1 when the filter is non-null and sets any bound, else 0.
int time_filter_active(const TimeFilter* filter);

// 1 when the time is accepted (a null filter accepts every time), else 0.
int time_filter_match(const TimeFilter* filter, int64_t t);

}  // namespace dunor
