// The refresh record: its one text form and the strict parser, the attribute
// calls on real files and real file systems (with and without user extended
// attributes, full, immutable, read-only), their other failures through the
// attribute seam, the verdict, the due check, the dates and the messages.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "record.h"
#include "support/guard.h"
#include "tool/record_helpers.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

// The SHA-256 of the three bytes "abc", which is why the example record pairs it with size 3.
// Globals of one source file are initialized in the order they stand, and EXAMPLE and EXAMPLE_TEXT
// are built from this string, so it must stay above them.
const std::string ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string ZEROS(64, '0');
const std::string P = std::string(TOOL_NAME) + ": ";

// Builds a record without checking any value, so that the refusal tests can make records that are
// out of range.
RefreshRecord rec(const std::string& hex, int64_t size, int64_t sec, int32_t nsec,
                  int64_t refreshed) {
  RefreshRecord r{};
  // Copies at most one byte less than the array holds; the rest stays zero from the initialization
  // above, so the digest is always terminated. A shorter hex, such as the 63 digits of a refusal
  // case, simply gives a shorter string.
  memcpy(r.sha256, hex.data(), std::min(hex.size(), SHA256_HEX_SIZE - 1));
  r.size = size;
  r.mtime_sec = sec;
  r.mtime_nsec = nsec;
  r.refreshed = refreshed;
  return r;
}

// Compares field by field, since a byte-wise comparison would also see any padding. Both digests
// must be terminated, which rec guarantees.
bool same_record(const RefreshRecord& a, const RefreshRecord& b) {
  return strcmp(a.sha256, b.sha256) == 0 && a.size == b.size && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec && a.refreshed == b.refreshed;
}

std::string formatted(const RefreshRecord& r) {
  char out[RECORD_VALUE_SIZE];
  // The string is cut by the returned length, not at a NUL, so a wrong count from record_format
  // shows up as a wrong text. A refusal becomes a word that no record text can equal.
  const int n = record_format(r, out);
  return n < 0 ? "<refused>" : std::string(out, static_cast<size_t>(n));
}

// The value the example record has.
const RefreshRecord EXAMPLE = rec(ABC, 3, 1798213781, 7, 1798213781);
// The 7 nanoseconds appear as nine digits, 000000007; without the leading zeros the fraction would
// read as seven tenths of a second.
const std::string EXAMPLE_TEXT =
    "dunor-refresh-1 sha256=" + ABC + " size=3 mtime=1798213781.000000007 refreshed=1798213781";

TEST(RecordFormat, WritesTheOneForm) {
  struct Case {
    RefreshRecord record;
    std::string text;
  };
  // Seconds and nanoseconds are written as two separate fields, not as one signed decimal: seconds
  // -1 with 999999999 nanoseconds is the instant one nanosecond before 1970, yet its text is
  // -1.999999999. The row with the longest numbers must stay fourth, as the size check after the
  // loop takes it by index.
  const Case cases[] = {
      {EXAMPLE, EXAMPLE_TEXT},
      {rec(ZEROS, 0, 0, 0, 0),
       "dunor-refresh-1 sha256=" + ZEROS + " size=0 mtime=0.000000000 refreshed=0"},
      {rec(ABC, 10, -1, 999999999, -86400),
       "dunor-refresh-1 sha256=" + ABC + " size=10 mtime=-1.999999999 refreshed=-86400"},
      {rec(ABC, I64_MAX, I64_MIN, 123456789, I64_MIN),
       "dunor-refresh-1 sha256=" + ABC +
           " size=9223372036854775807 mtime=-9223372036854775808.123456789"
           " refreshed=-9223372036854775808"},
  };
  // The length of the fourth text adds up as 23 bytes up to the digest, 64 of digest, 25 for the
  // size, 37 for the modification time and 31 for the refresh time: 180 in all.
  for (const Case& c : cases) {
    EXPECT_EQ(formatted(c.record), c.text);
  }
  // The last case has every number at its longest.
  EXPECT_EQ(cases[3].text.size(), RECORD_VALUE_MAX);
}

TEST(RecordFormat, RefusesRecordsOutsideTheirRanges) {
  // ABC starts with a lower-case b, so this changes nothing but the case of one digit.
  std::string upper = ABC;
  upper[0] = 'B';
  std::string not_hex = ABC;
  // The bad digit is the last one, so a check that stops early would let it through.
  not_hex[63] = 'g';
  // Each record breaks a single rule, so no refusal can hide behind another. The nanoseconds are
  // tried one step outside either end of 0 to 999999999.
  const RefreshRecord cases[] = {
      rec(ABC, -1, 0, 0, 0),  rec(ABC, 0, 0, -1, 0),    rec(ABC, 0, 0, 1000000000, 0),
      rec(upper, 0, 0, 0, 0), rec(not_hex, 0, 0, 0, 0), rec(ABC.substr(0, 63), 0, 0, 0, 0),
  };
  for (const RefreshRecord& r : cases) {
    char out[RECORD_VALUE_SIZE];
    EXPECT_EQ(record_format(r, out), -1) << r.sha256 << " " << r.size << " " << r.mtime_nsec;
  }
}

TEST(RecordParse, RefusesEveryOtherForm) {
  // V ends with a blank and T begins with one, so V + H + T is exactly the valid text and every
  // case below departs from it in a known place.
  const std::string V = "dunor-refresh-1 ";
  const std::string H = "sha256=" + ABC;
  const std::string T = " size=3 mtime=1798213781.000000007 refreshed=1798213781";
  // The two oversized sizes test different things: 9223372036854775808 is one more than a signed
  // 64-bit number holds, while 99999999999999999999 does not fit an unsigned one either, so a
  // parser that checks only the final value could wrap unnoticed. Signs, leading zeros and -0 are
  // refused because they would give one number several spellings.
  const std::string cases[] = {
      "",
      "garbage",
      "dunor-refresh-2 " + H + T,  // an unknown version
      "dunor-refresh-10 " + H + T,
      "Dunor-refresh-1 " + H + T,
      "dunor-refresh " + H + T,
      EXAMPLE_TEXT + "\n",
      EXAMPLE_TEXT + std::string(1, '\0'),
      EXAMPLE_TEXT + " ",
      " " + EXAMPLE_TEXT,
      EXAMPLE_TEXT + " extra=1",                                          // an added field
      V + H + " size=3 mtime=1798213781.000000007",                       // a missing field
      V + H + " mtime=1798213781.000000007 size=3 refreshed=1798213781",  // reordered
      V + " " + H + T,                                                    // two blanks
      V + H + "\t" + T.substr(1),
      V + "sha256=" + ABC.substr(0, 63) + T,
      V + "sha256=" + ABC + "0" + T,
      V + "sha256=BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD" + T,
      V + "sha256=" + ABC.substr(0, 10) + "x" + ABC.substr(11) + T,
      V + "SHA256=" + ABC + T,
      V + H + " size=03 mtime=1798213781.000000007 refreshed=1798213781",
      V + H + " size=+3 mtime=1798213781.000000007 refreshed=1798213781",
      V + H + " size=-3 mtime=1798213781.000000007 refreshed=1798213781",
      V + H + " size= mtime=1798213781.000000007 refreshed=1798213781",
      V + H + " size=3x mtime=1798213781.000000007 refreshed=1798213781",
      V + H + " size=9223372036854775808 mtime=0.000000000 refreshed=0",  // overflows
      V + H + " size=99999999999999999999 mtime=0.000000000 refreshed=0",
      V + H + " size=3 mtime=-0.000000000 refreshed=0",
      V + H + " size=3 mtime=-9223372036854775809.000000000 refreshed=0",
      V + H + " size=3 mtime=01.000000000 refreshed=0",
      V + H + " size=3 mtime=1.00000007 refreshed=0",    // eight digits
      V + H + " size=3 mtime=1.0000000070 refreshed=0",  // ten digits
      V + H + " size=3 mtime=1 refreshed=0",
      V + H + " size=3 mtime=1. refreshed=0",
      V + H + " size=3 mtime=.000000000 refreshed=0",
      V + H + " size=3 mtime=1,000000000 refreshed=0",
      V + H + " size=3 mtime=1.-00000001 refreshed=0",
      V + H + " size=3 mtime=1.000000000 refreshed=-0",
      V + H + " size=3 mtime=1.000000000 refreshed=9223372036854775808",
      V + H + " size=3 mtime=1.000000000 refreshed=",
      V + H + " size=3 mtime=1.000000000 refreshed=1e9",
      std::string(RECORD_VALUE_MAX + 1, 'x'),
  };
  for (const std::string& value : cases) {
    // The output starts as a known record, so a parser that stores fields before it has seen the
    // whole text is caught: a case with refreshed=0, for instance, would leave 0 in place of
    // 1798213781.
    RefreshRecord r = EXAMPLE;
    EXPECT_EQ(record_parse(value.data(), value.size(), &r), -1) << "accepted: " << value;
    EXPECT_TRUE(same_record(r, EXAMPLE)) << "changed the output: " << value;
  }
  // The unchanged text must still parse; otherwise a parser that refuses everything would pass the
  // loop above.
  RefreshRecord r{};
  ASSERT_EQ(record_parse(EXAMPLE_TEXT.data(), EXAMPLE_TEXT.size(), &r), 0);
  EXPECT_TRUE(same_record(r, EXAMPLE));
}

// A random number, often at or near the ends of its range.
int64_t pick(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  // One draw in six gives the low end, one the high end and one a small number; the other three
  // spread over the whole range.
  switch (rng() % 6) {
    case 0:
      return lo;
    case 1:
      return hi;
    case 2:
      // Gives 0 to 999 without looking at the bounds, so callers must pass a range that contains
      // these numbers, as all the calls in random_record do.
      return static_cast<int64_t>(rng() % 1000);
    default: {
      // The width is taken in unsigned arithmetic because hi - lo overflows a signed number for
      // the full range.
      const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
      // For the full range the span is 2^64 - 1, so span + 1 would wrap to 0 and the remainder
      // would divide by zero; there a raw draw already covers every value.
      const uint64_t r = span == std::numeric_limits<uint64_t>::max() ? rng() : rng() % (span + 1);
      // The unsigned sum wraps around to the right signed value: with lo at -2^63 and r at 2^63
      // the result is 0.
      return static_cast<int64_t>(static_cast<uint64_t>(lo) + r);
    }
  }
}

// Stays inside the ranges record_format accepts, so the caller may treat a refusal as a failure.
RefreshRecord random_record(std::mt19937_64& rng) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += DIGITS[rng() % 16];
  return rec(hex, pick(rng, 0, I64_MAX), pick(rng, I64_MIN, I64_MAX),
             static_cast<int32_t>(pick(rng, 0, 999999999)), pick(rng, I64_MIN, I64_MAX));
}

// The value with one random change: a byte replaced, inserted or removed,
// or the value cut short.
std::string mutated(std::string v, std::mt19937_64& rng) {
  // Holds the bytes that occur in a record text plus near misses such as x, +, a newline and 0xff.
  // The NUL is appended separately because a string built from a literal ends at the first NUL.
  static const std::string ALPHABET = std::string("0123456789abcdefx-+ .=\n\xff") + '\0';
  const char c = ALPHABET[rng() % ALPHABET.size()];
  // The position may equal the length, which is valid for inserting at the end and for cutting
  // nothing off. Replacing or removing there would go past the end, hence the two checks below.
  // The result can therefore equal the input, as it can when a byte is replaced by itself.
  const size_t at = rng() % (v.size() + 1);
  switch (rng() % 4) {
    case 0:
      if (at < v.size()) v[at] = c;
      break;
    case 1:
      v.insert(v.begin() + static_cast<ptrdiff_t>(at), c);
      break;
    case 2:
      if (at < v.size()) v.erase(at, 1);
      break;
    default:
      v.resize(at);
      break;
  }
  return v;
}

TEST(RecordParse, AcceptsExactlyTheFormattedTextOfARecord) {
  // The seed is part of the message of the last check in the loop, so that a failing text can be
  // produced again.
  const uint64_t seed = test_seed("record text");
  std::mt19937_64 rng(seed);
  int accepted_mutations = 0;
  for (int i = 0; i < 20000; ++i) {
    const RefreshRecord r = random_record(rng);
    const std::string text = formatted(r);
    ASSERT_NE(text, "<refused>");
    RefreshRecord back{};
    ASSERT_EQ(record_parse(text.data(), text.size(), &back), 0) << text;
    ASSERT_TRUE(same_record(back, r)) << text;
    // Whatever a changed value parses to must format back to exactly it:
    // the parser takes no second spelling of any record.
    const std::string m = mutated(text, rng);
    RefreshRecord parsed{};
    if (record_parse(m.data(), m.size(), &parsed) == 0) {
      ++accepted_mutations;
      ASSERT_EQ(formatted(parsed), m) << "seed " << seed << ": from " << text;
    }
  }
  // Digit changes inside a number keep it a record: the check above ran.
  EXPECT_GT(accepted_mutations, 0);
}

// The attribute calls on real files of the test's own file system, which
// keeps user extended attributes.
class RecordAttr : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "file";
    write_file(path_, "abc");
    set_old_times(path_);
    // Tries a harmless attribute first: where it cannot be stored, skipping here in SetUp keeps
    // the test bodies from running and failing for a reason that has nothing to do with records.
    if (setxattr(path_.c_str(), "user.probe", "1", 1, 0) != 0) {
      GTEST_SKIP() << "the temporary folder's file system keeps no user extended attributes";
    }
    // Takes the probe off again, so that each test starts with a file that carries nothing of this
    // setup.
    removexattr(path_.c_str(), "user.probe");
  }
  RecordReadResult read_record(const std::string& path, RefreshRecord* r) {
    FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // ASSERT_GE would not compile here, since the fatal checks return without a value. After a
    // failed open the read therefore still runs, on a negative descriptor.
    EXPECT_GE(fd.get(), 0) << path;
    return record_read(fd.get(), r);
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(RecordAttr, WriteStoresTheTextAndLeavesBytesAndTimes) {
  const struct stat before = lstat_of(path_);
  {
    // A read-only descriptor is enough: the attribute needs write
    // permission on the file, not on the descriptor.
    FdGuard fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(record_write(fd.get(), EXAMPLE), RECORD_WRITTEN);
  }
  // Looks at the stored attribute by path and without record_read, so that an error made alike in
  // writing and reading cannot cancel out.
  EXPECT_EQ(attr_of(path_, RECORD_ATTR_NAME), EXAMPLE_TEXT);
  RefreshRecord r{};
  ASSERT_EQ(read_record(path_, &r), RECORD_FOUND);
  EXPECT_TRUE(same_record(r, EXAMPLE));

  // The second record has a shorter text than the first, so this shows both that an existing
  // attribute may be replaced and that nothing of the longer text is left behind.
  const RefreshRecord second = rec(ZEROS, 0, 5, 6, 7);
  {
    FdGuard fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(record_write(fd.get(), second), RECORD_WRITTEN);
  }
  EXPECT_EQ(attr_of(path_, RECORD_ATTR_NAME), formatted(second));

  // The times must be taken before read_file on the next line, because reading the content may
  // itself move the access time.
  const struct stat after = lstat_of(path_);
  EXPECT_EQ(read_file(path_), "abc");
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(RecordAttr, WriteOfARecordOutOfRangeFailsWithEinval) {
  FdGuard fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  // Cleared first, so that an EINVAL left over from an earlier call cannot satisfy the check; the
  // copy after the call is taken before anything else can change errno.
  errno = 0;
  const RecordWriteResult result = record_write(fd.get(), rec(ABC, -1, 0, 0, 0));
  const int err = errno;
  EXPECT_EQ(result, RECORD_WRITE_FAILED);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(attr_of(path_, RECORD_ATTR_NAME), "<none>");
}

TEST_F(RecordAttr, ReadsWhatIsPlanted) {
  struct Case {
    const char* name;
    bool plant;
    std::string value;
    RecordReadResult result;
  };
  // An attribute that exists but is empty counts as unparsable, not as absent; only the row that
  // plants nothing expects RECORD_ABSENT. Values longer than the longest record are unparsable too
  // and not a read error.
  const Case cases[] = {
      {"nothing", false, "", RECORD_ABSENT},
      {"a record", true, EXAMPLE_TEXT, RECORD_FOUND},
      {"a record and a newline", true, EXAMPLE_TEXT + "\n", RECORD_UNPARSABLE},
      {"a record and a NUL", true, EXAMPLE_TEXT + std::string(1, '\0'), RECORD_UNPARSABLE},
      {"garbage", true, "\x01\x02garbage", RECORD_UNPARSABLE},
      {"an unknown version", true, "dunor-refresh-2" + EXAMPLE_TEXT.substr(strlen(RECORD_VERSION)),
       RECORD_UNPARSABLE},
      {"an empty value", true, "", RECORD_UNPARSABLE},
      {"one byte longer than any record", true, std::string(RECORD_VALUE_MAX + 1, '7'),
       RECORD_UNPARSABLE},
      {"much longer than any record", true, std::string(4000, 'x'), RECORD_UNPARSABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a file of its own, so no attribute carries over from the row before.
    const std::string f = dir_ / c.name;
    write_file(f, "abc");
    // With a foreign attribute on every file, the first row tests a missing record rather than a
    // file without any attributes, and a read that picks up the wrong name is noticed.
    plant_attr(f, "user.other", "not ours");
    if (c.plant) plant_attr(f, RECORD_ATTR_NAME, c.value);
    // Differs from EXAMPLE in every field, so any field stored from a value that is then rejected
    // makes the comparison below fail.
    RefreshRecord r = rec(ZEROS, 1, 1, 1, 1);
    const RefreshRecord untouched = r;
    EXPECT_EQ(read_record(f, &r), c.result);
    EXPECT_TRUE(same_record(r, c.result == RECORD_FOUND ? EXAMPLE : untouched));
  }
}

TEST(RecordFileSystems, RamfsKeepsNoRecords) {
  Ramfs fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  const std::string f = fs / "file";
  write_file(f, "abc");
  FdGuard fd(open(f.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  RefreshRecord r{};
  // Reading and writing report the same condition through different enums: RECORD_UNSUPPORTED
  // belongs to the read result and RECORD_NOT_SUPPORTED to the write result.
  EXPECT_EQ(record_read(fd.get(), &r), RECORD_UNSUPPORTED);
  EXPECT_EQ(record_write(fd.get(), EXAMPLE), RECORD_NOT_SUPPORTED);
  EXPECT_EQ(read_file(f), "abc");
}

// Fills the attribute space of the file open on `fd` so that no record
// fits any more: the largest value that still fits is stored.
bool fill_attribute_space(int fd) {
  // 65536 bytes is the largest attribute value Linux takes, so the search starts at the top.
  const std::string big(65536, 'f');
  // Goes down in steps of 16 until a value is accepted. As the size 16 bytes larger was just
  // refused, fewer than 16 bytes are left over, while the text of EXAMPLE needs 142. The minimum
  // keeps the unsigned size from wrapping below zero.
  for (size_t size = big.size(); size > 0; size -= std::min<size_t>(size, 16)) {
    if (fsetxattr(fd, "user.filler", big.data(), size, 0) == 0) return true;
  }
  return false;
}

TEST(RecordFileSystems, WriteFailuresOfExt4) {
  LoopExt4 fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  struct Case {
    const char* name;
    // Takes both the path and the descriptor because one preparation works through chattr and the
    // other through the open file. A plain function pointer is enough as neither lambda captures
    // anything.
    bool (*prepare)(const std::string& path, int fd);
    int err;
    const char* suffix;
  };
  const Case cases[] = {
      {"no attribute space left",
       [](const std::string&, int fd) { return fill_attribute_space(fd); }, ENOSPC,
       " (no record: No space left on device)"},
      {"immutable file",
       [](const std::string& path, int) { return shell("chattr +i '" + path + "'"); }, EPERM,
       " (no record: Operation not permitted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = fs / c.name;
    write_file(f, "abc");
    // Opened before the preparation, which needs the descriptor to fill the attribute space. The
    // immutable flag thus arrives after the open and must still stop the write.
    FdGuard fd(open(f.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(c.prepare(f, fd.get()));
    errno = 0;
    const RecordWriteResult result = record_write(fd.get(), EXAMPLE);
    // Saved at once, because the checks and the calls after it may overwrite errno; the suffix is
    // then made from this copy, as a caller would do it.
    const int err = errno;
    EXPECT_EQ(result, RECORD_WRITE_FAILED);
    EXPECT_EQ(err, c.err) << strerror(err);
    char suffix[RECORD_SUFFIX_SIZE];
    record_no_record_suffix(err, suffix, sizeof suffix);
    EXPECT_STREQ(suffix, c.suffix);
    EXPECT_EQ(attr_of(f, RECORD_ATTR_NAME), "<none>");
    // An immutable file cannot be changed or deleted, so the flag comes off before the next step.
    // For the file of the other case there is nothing to clear, and the result is ignored.
    shell("chattr -i '" + f + "'");
  }

  // A read-only mount refuses the record and still gives the one there.
  const std::string f = fs / "recorded";
  // The record has to be stored before the remount, since afterwards nothing can be written.
  write_file(f, "abc");
  {
    FdGuard fd(open(f.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(record_write(fd.get(), EXAMPLE), RECORD_WRITTEN);
  }
  ASSERT_TRUE(fs.remount(true));
  FdGuard fd(open(f.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  errno = 0;
  // A different record from the stored one, so that a write which got through would show in the
  // final comparison.
  const RecordWriteResult refused = record_write(fd.get(), rec(ZEROS, 0, 0, 0, 0));
  const int err = errno;
  EXPECT_EQ(refused, RECORD_WRITE_FAILED);
  EXPECT_EQ(err, EROFS);
  RefreshRecord r{};
  EXPECT_EQ(record_read(fd.get(), &r), RECORD_FOUND);
  EXPECT_TRUE(same_record(r, EXAMPLE));
}

// The seam's attribute calls: the first `fail_calls` calls fail with
// `fail_errno`, later ones go to the kernel.
int fail_errno = 0;
// Kept at file level because the seam functions have the signatures of fgetxattr and fsetxattr,
// which leave no room for state. Each case sets both variables right before its call.
int fail_calls = 0;

ssize_t seam_get(int fd, const char* name, void* value, size_t size) {
  // Counts down with every failed call, so a count of 0 afterwards proves that the code under test
  // called as often as the case demands.
  if (fail_calls > 0) {
    --fail_calls;
    errno = fail_errno;
    return -1;
  }
  return fgetxattr(fd, name, value, size);
}

int seam_set(int fd, const char* name, const void* value, size_t size, int flags) {
  if (fail_calls > 0) {
    --fail_calls;
    errno = fail_errno;
    return -1;
  }
  return fsetxattr(fd, name, value, size, flags);
}

TEST_F(RecordAttr, AttributeCallFailures) {
  {
    FdGuard fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    // A real record must be in place first: the retried read has to find it, and the failed writes
    // are checked to have left it alone.
    ASSERT_EQ(record_write(fd.get(), EXAMPLE), RECORD_WRITTEN);
  }
  struct ReadCase {
    int err;
    int calls;
    RecordReadResult result;
  };
  // ERANGE means that the value is larger than the buffer offered, so it cannot be a record and is
  // unparsable rather than a read error. For EINTR two calls fail and the third reaches the
  // kernel, which returns the record stored above.
  const ReadCase reads[] = {
      {ENODATA, 1, RECORD_ABSENT},      {ERANGE, 1, RECORD_UNPARSABLE},
      {ENOTSUP, 1, RECORD_UNSUPPORTED}, {EOPNOTSUPP, 1, RECORD_UNSUPPORTED},
      {EIO, 1, RECORD_READ_ERROR},      {EACCES, 1, RECORD_READ_ERROR},
      {EPERM, 1, RECORD_READ_ERROR},    {EINTR, 2, RECORD_FOUND},  // retried
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(std::string("fgetxattr: ") + strerror(c.err));
    FdGuard fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    fail_errno = c.err;
    fail_calls = c.calls;
    RefreshRecord r{};
    const RecordReadResult result = record_detail::record_read_with(seam_get, fd.get(), &r);
    const int err = errno;
    EXPECT_EQ(result, c.result);
    if (c.result == RECORD_READ_ERROR) {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(fail_calls, 0);
  }
  struct WriteCase {
    int err;
    int calls;
    RecordWriteResult result;
  };
  // The EINTR row must stay last: it is the one that succeeds and replaces the record, while the
  // rows before it expect to find EXAMPLE_TEXT untouched. Its three failures mean that the fourth
  // call does the work.
  const WriteCase writes[] = {
      {ENOTSUP, 1, RECORD_NOT_SUPPORTED}, {EOPNOTSUPP, 1, RECORD_NOT_SUPPORTED},
      {EPERM, 1, RECORD_WRITE_FAILED},    {ENOSPC, 1, RECORD_WRITE_FAILED},
      {EDQUOT, 1, RECORD_WRITE_FAILED},   {EIO, 1, RECORD_WRITE_FAILED},
      {EINTR, 3, RECORD_WRITTEN},  // retried
  };
  const RefreshRecord next = rec(ZEROS, 3, 1, 2, 3);
  for (const WriteCase& c : writes) {
    SCOPED_TRACE(std::string("fsetxattr: ") + strerror(c.err));
    FdGuard fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    fail_errno = c.err;
    fail_calls = c.calls;
    const RecordWriteResult result = record_detail::record_write_with(seam_set, fd.get(), next);
    const int err = errno;
    EXPECT_EQ(result, c.result);
    if (c.result == RECORD_WRITE_FAILED) {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(attr_of(path_, RECORD_ATTR_NAME),
              c.result == RECORD_WRITTEN ? formatted(next) : EXAMPLE_TEXT);
  }
}

TEST(RecordSuffix, NamesTheReason) {
  const std::pair<int, const char*> cases[] = {
      {ENOSPC, " (no record: No space left on device)"},
      {EDQUOT, " (no record: Disk quota exceeded)"},
      {EPERM, " (no record: Operation not permitted)"},
      {EIO, " (no record: Input/output error)"},
  };
  for (const auto& [err, text] : cases) {
    char out[RECORD_SUFFIX_SIZE];
    record_no_record_suffix(err, out, sizeof out);
    EXPECT_STREQ(out, text);
  }
  // A short buffer gets a cut but terminated text: of the 8 bytes, 7 hold the blank, the bracket
  // and the first letters, and the last holds the NUL.
  char small[8];
  record_no_record_suffix(ENOSPC, small, sizeof small);
  EXPECT_STREQ(small, " (no re");
}

// Makes a regular file's status in which just the size and the modification time vary; everything
// else is zero, so the comparison cannot be swayed by a real file's other fields.
struct stat status(int64_t size, int64_t sec, long nsec) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = size;
  st.st_mtim.tv_sec = sec;
  st.st_mtim.tv_nsec = nsec;
  return st;
}

TEST(RecordCompare, Verdicts) {
  const std::string other = ZEROS;
  struct Case {
    const char* name;
    bool has_record;
    struct stat st;
    std::string digest;
    RecordVerdict verdict;
  };
  // Size and modification time are judged before the digest. If either differs the file counts as
  // modified, even with an equal digest; a silent change needs both to be as recorded and the
  // digest alone to differ.
  const Case cases[] = {
      {"all as recorded", true, status(3, 1798213781, 7), ABC, RECORD_MATCHES},
      {"digest differs", true, status(3, 1798213781, 7), other, RECORD_SILENT_CHANGE},
      {"size differs", true, status(4, 1798213781, 7), ABC, RECORD_MODIFIED},
      {"size and digest differ", true, status(4, 1798213781, 7), other, RECORD_MODIFIED},
      {"seconds differ", true, status(3, 1798213782, 7), other, RECORD_MODIFIED},
      {"nanoseconds differ", true, status(3, 1798213781, 8), other, RECORD_MODIFIED},
      {"no record", false, status(3, 1798213781, 7), ABC, RECORD_NONE},
  };
  for (const Case& c : cases) {
    // A null record pointer stands for a file without a record.
    EXPECT_EQ(record_compare(c.has_record ? &EXAMPLE : nullptr, c.st, c.digest.c_str()), c.verdict)
        << c.name;
  }
}

TEST(RecordDue, OnlyARecentRecordOfTheFileAsItIsSkips) {
  constexpr int64_t DAY = 86400;
  const int64_t t = EXAMPLE.refreshed;
  const struct stat same = status(3, 1798213781, 7);
  struct Case {
    const char* name;
    bool has_record;
    struct stat st;
    int64_t now;
    long long days;
    bool due;
  };
  // The limit itself is due: 30 days are 2592000 seconds, so an age of 2591999 skips and 2592000
  // does not. A record one second in the future has age -1 and is due, since its age says nothing
  // reliable. The last row has a day count that overflows when multiplied by 86400, and must still
  // not be due.
  const Case cases[] = {
      {"refreshed just now", true, same, t, 30, false},
      {"a second short of the days", true, same, t + 30 * DAY - 1, 30, false},
      {"exactly the days ago", true, same, t + 30 * DAY, 30, true},
      {"longer ago", true, same, t + 31 * DAY, 30, true},
      {"one day, refreshed an hour ago", true, same, t + 3600, 1, false},
      {"zero days", true, same, t, 0, true},
      {"negative days", true, same, t, -1, true},
      {"record from the future", true, same, t - 1, 30, true},
      {"size differs", true, status(4, 1798213781, 7), t, 30, true},
      {"modification time differs", true, status(3, 1798213781, 8), t, 30, true},
      {"no record", false, same, t, 30, true},
      {"days beyond any product", true, same, t + 1000 * DAY, std::numeric_limits<long long>::max(),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_refresh_due(c.has_record ? &EXAMPLE : nullptr, c.st, c.now, c.days), c.due)
        << c.name;
  }
  // An age that does not fit a number is due.
  const RefreshRecord ancient = rec(ABC, 3, 1798213781, 7, I64_MIN);
  EXPECT_TRUE(record_refresh_due(&ancient, same, I64_MAX, std::numeric_limits<long long>::max()));
}

TEST(RecordDate, RendersUtc) {
  // The rows cover the epoch, the last second of a leap day and a time before 1970. The year of
  // the largest time, some 292 billion, does not fit the int that struct tm has for it, so the
  // bare number is expected behind an @.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},          {1798213781, "2026-12-25 15:49:41 UTC"},
      {1709251199, "2024-02-29 23:59:59 UTC"}, {-1, "1969-12-31 23:59:59 UTC"},
      {I64_MAX, "@9223372036854775807 UTC"},
  };
  for (const auto& [seconds, text] : cases) {
    char out[RECORD_DATE_SIZE];
    record_date(seconds, out);
    EXPECT_STREQ(out, text);
  }
}

TEST(RecordMessages, ExactTexts) {
  const std::string date = "2026-12-25 15:49:41 UTC";
  struct Case {
    const char* name;
    std::function<void()> print;
    std::string out;
    std::string err;
  };
  // Every row states both streams, so a text sent to the wrong one fails twice. The report calls
  // write to standard error and the print calls to standard output.
  const Case cases[] = {
      {"silent change", [] { report_silent_change("d/f", EXAMPLE, ZEROS.c_str()); }, "",
       P + "d/f changed since its refresh of " + date +
           " without being modified; not rewritten\n  sha256 recorded: " + ABC +
           "\n  sha256 now:      " + ZEROS + "\n"},
      {"read twice", [] { report_read_twice("d/f"); }, "",
       P + "d/f read differently twice; not rewritten\n"},
      {"record unreadable", [] { report_record_unreadable("d/f", EIO); }, "",
       P + "cannot read the record of d/f: Input/output error\n"},
      {"no attributes", [] { report_records_unsupported("d/f"); }, "",
       "note: d/f is on a file system without user extended attributes; no records are "
       "read or written there\n"},
      // The name as the caller quoted it is printed as it is.
      {"a quoted name", [] { print_skipped_recent("d/a\\nb", EXAMPLE); },
       "skipped (refreshed " + date + "): d/a\\nb\n", ""},
      {"matches", [] { print_check_matches("d/f", 3, ABC.c_str(), EXAMPLE); },
       "d/f: 3 bytes, sha256 " + ABC + ", matches its record of " + date + "\n", ""},
      {"no record", [] { print_check_no_record("d/f", 0, ZEROS.c_str()); },
       "d/f: 0 bytes, sha256 " + ZEROS + ", no record\n", ""},
      {"modified", [] { print_check_modified("d/f", 12, ABC.c_str(), EXAMPLE); },
       "d/f: 12 bytes, sha256 " + ABC + ", modified since its record of " + date + "\n", ""},
      {"skipped", [] { print_skipped_recent("d/f", EXAMPLE); },
       "skipped (refreshed " + date + "): d/f\n", ""},
  };
  for (const Case& c : cases) {
    // The callable has to return a status, which the void printers lack, hence the wrapper with
    // its 0.
    const Captured got = run_captured([&] {
      c.print();
      return 0;
    });
    EXPECT_EQ(got.out, c.out) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }
}

TEST(RecordMessages, TheNoteComesOncePerRun) {
  const Captured got = run_captured([] {
    // Whether the note was given is remembered in this object and not for the whole process: "b"
    // stays silent because it shares the object with "a", and "c" is announced again because it
    // brings a fresh one.
    RecordNotes walk;
    note_records_unsupported("a", &walk);
    note_records_unsupported("b", &walk);
    RecordNotes next_run;
    note_records_unsupported("c", &next_run);
    return 0;
  });
  const std::string tail =
      " is on a file system without user extended attributes; no records are read or written "
      "there\n";
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "note: a" + tail + "note: c" + tail);
}

}  // namespace
}  // namespace dunor::test
