// The refresh record: its two forms (the binary form that is written, with
// its golden bytes, its round trip and its strict decoder; the text form of
// earlier versions, still read), the attribute calls on real files and real
// file systems (with and without user extended attributes, full, immutable,
// read-only; a small file's record inside an ext4 inode), their other
// failures and the fall-back to the whole digest through the attribute seam,
// the verdict, the due check, the dates and the messages.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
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

// The binary form, built here field by field from its layout alone: the
// bytes record_encode must write and record_decode must take.

std::string leb128(uint64_t v) {
  std::string s;
  for (; v >= 0x80; v >>= 7) s += static_cast<char>((v & 0x7f) | 0x80);
  return s + static_cast<char>(v);
}

// 2n for n >= 0, -2n-1 for n < 0, as LEB128.
std::string zigzag128(int64_t n) {
  return leb128(n >= 0 ? static_cast<uint64_t>(n) * 2 : static_cast<uint64_t>(-(n + 1)) * 2 + 1);
}

std::string little_endian(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// CRC-16/IBM-3740: polynomial 0x1021, first 0xFFFF, high bit first.
uint16_t crc16_ibm3740(const std::string& bytes) {
  uint16_t crc = 0xFFFF;
  for (unsigned char c : bytes) {
    crc = static_cast<uint16_t>(crc ^ (c << 8));
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::string with_crc(const std::string& body) {
  return body + little_endian(crc16_ibm3740(body), 2);
}

// The same number in a LEB128 one byte longer than its shortest: the last
// byte continued into a zero.
std::string one_byte_longer(std::string leb) {
  leb.back() = static_cast<char>(leb.back() | 0x80);
  return leb + '\0';
}

std::string digest_bytes(const char* hex) {
  std::string s;
  for (int i = 0; i < 64; i += 2)
    s += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  return s;
}

// A binary value's fields, each as its bytes.
struct Fields {
  std::string magic = "DR";
  std::string version = "\x02";
  std::string flags;
  std::string digest;
  std::string size;
  std::string mtime;
  std::string nsec;
  std::string refreshed;
  std::string windows;
  std::string body() const {
    return magic + version + flags + digest + size + mtime + nsec + refreshed + windows;
  }
  std::string value() const { return with_crc(body()); }
};

Fields fields_of(const RefreshRecord& r) {
  Fields f;
  f.flags = std::string(1, static_cast<char>(r.window_bytes ? __builtin_ctzll(r.window_bytes) : 0));
  f.digest = digest_bytes(r.sha256);
  f.size = leb128(static_cast<uint64_t>(r.size));
  f.mtime = zigzag128(r.mtime_sec);
  f.nsec = little_endian(static_cast<uint32_t>(r.mtime_nsec), 4);
  f.refreshed = zigzag128(r.refreshed);
  for (const WindowDigest& w : r.windows) f.windows.append(w.begin(), w.end());
  return f;
}

std::string reference_value(const RefreshRecord& r) {
  return fields_of(r).value();
}

std::string encoded(const RefreshRecord& r) {
  std::vector<uint8_t> v;
  if (record_encode(r, v) != 0) return "<refused>";
  return std::string(v.begin(), v.end());
}

int decode(const std::string& v, RefreshRecord* r) {
  return record_decode(reinterpret_cast<const uint8_t*>(v.data()), v.size(), r);
}

bool equal_records(const RefreshRecord& a, const RefreshRecord& b) {
  return same_record(a, b) && a.version == b.version && a.window_bytes == b.window_bytes &&
         a.windows == b.windows;
}

std::string describe(const RefreshRecord& r) {
  return std::string(r.sha256, strnlen(r.sha256, SHA256_HEX_SIZE)) + " size " +
         std::to_string(r.size) + " mtime " + std::to_string(r.mtime_sec) + "." +
         std::to_string(r.mtime_nsec) + " refreshed " + std::to_string(r.refreshed) + " version " +
         std::to_string(r.version) + " window " + std::to_string(r.window_bytes) + " digests " +
         std::to_string(r.windows.size());
}

WindowDigest digest_of_byte(uint8_t b) {
  WindowDigest w;
  w.fill(b);
  return w;
}

WindowDigest random_digest(std::mt19937_64& rng) {
  WindowDigest w;
  for (uint8_t& b : w) b = static_cast<uint8_t>(rng());
  return w;
}

// The windows of `w` bytes in a file of `size` bytes: an empty file has one.
uint64_t windows_in(uint64_t size, uint64_t w) {
  return size == 0 ? 1 : size / w + (size % w != 0);
}

// `r` with windows of `w` bytes and a digest for each when there are
// several (each digest the byte `first` + its index, repeated).
RefreshRecord with_windows(RefreshRecord r, uint64_t w, uint8_t first = 0x11) {
  r.window_bytes = w;
  r.windows.clear();
  const uint64_t n = windows_in(static_cast<uint64_t>(r.size), w);
  for (uint64_t i = 0; n > 1 && i < n; ++i)
    r.windows.push_back(digest_of_byte(static_cast<uint8_t>(first + i)));
  return r;
}

RefreshRecord whole_only(RefreshRecord r) {
  r.window_bytes = 0;
  r.windows.clear();
  return r;
}

// A random record of the binary form: any size with the whole digest only,
// or a window size of 2^1 to 2^40 bytes (the ends often) and a size of up
// to 100 windows (often one window, or ending on a window's edge) with a
// digest for each window when there are several. Times and nanoseconds
// anywhere in their ranges, often at their ends.
RefreshRecord random_binary_record(std::mt19937_64& rng) {
  RefreshRecord r = random_record(rng);
  if (rng() % 3 == 0) return r;
  unsigned log2 = 1 + static_cast<unsigned>(rng() % RECORD_WINDOW_LOG2_MAX);
  if (rng() % 5 == 0) log2 = rng() % 2 ? 1 : RECORD_WINDOW_LOG2_MAX;
  const uint64_t w = uint64_t{1} << log2;
  const uint64_t k = 1 + rng() % 100;
  uint64_t size;
  switch (rng() % 4) {
    case 0:
      size = k * w;
      break;
    case 1:
      size = rng() % (w + 1);
      break;
    default:
      size = (k - 1) * w + 1 + rng() % w;
      break;
  }
  r.size = static_cast<int64_t>(size);
  r.window_bytes = w;
  const uint64_t n = windows_in(size, w);
  for (uint64_t i = 0; n > 1 && i < n; ++i) r.windows.push_back(random_digest(rng));
  return r;
}

TEST(RecordBinary, TheReferenceChecksumIsCrc16Ibm3740) {
  EXPECT_EQ(crc16_ibm3740("123456789"), 0x29B1);
}

// The bytes of two records, written out from the layout by hand: a change of
// the layout (an order, a width, a byte order, the checksum) shows here.
TEST(RecordBinary, GoldenBytes) {
  const uint8_t abc_digest[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                  0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                  0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  auto bytes = [](std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); };
  const std::string digest(abc_digest, abc_digest + 32);

  // EXAMPLE: 3 bytes, modified and refreshed at 1798213781 (zigzag
  // 3596427562), 7 ns, the whole digest only.
  const std::string small = bytes({'D', 'R', 0x02, 0x00}) + digest +
                            bytes({0x03,                          // size 3
                                   0xaa, 0xc2, 0xf4, 0xb2, 0x0d,  // mtime 1798213781
                                   0x07, 0x00, 0x00, 0x00,        // 7 ns
                                   0xaa, 0xc2, 0xf4, 0xb2, 0x0d,  // refreshed 1798213781
                                   0xae, 0xb8});                  // CRC 0xb8ae
  ASSERT_EQ(small.size(), 53u);

  // 300 bytes in windows of 2^7 (three of them), modified at -65 s (zigzag
  // 129), 7 ns, refreshed at 1798213781.
  RefreshRecord three = rec(ABC, 300, -65, 7, 1798213781);
  three.window_bytes = 128;
  three.windows = {digest_of_byte(0x11), digest_of_byte(0x22), digest_of_byte(0x33)};
  const std::string windowed = bytes({'D', 'R', 0x02, 0x07}) + digest +
                               bytes({0xac, 0x02,                       // size 300
                                      0x81, 0x01,                       // mtime -65
                                      0x07, 0x00, 0x00, 0x00,           // 7 ns
                                      0xaa, 0xc2, 0xf4, 0xb2, 0x0d}) +  // refreshed
                               std::string(32, '\x11') +
                               std::string(32, '\x22') + std::string(32, '\x33') +
                               bytes({0x93, 0xe9});  // CRC 0xe993
  ASSERT_EQ(windowed.size(), 147u);

  // The same file with the tool's windows of 2^25 bytes (of which it has
  // one): the example of the README.
  const RefreshRecord one_window = with_windows(EXAMPLE, 1 << 25);
  std::string with_window_size = small;
  with_window_size[3] = 0x19;
  with_window_size.replace(51, 2, bytes({0x7e, 0x3a}));  // CRC 0x3a7e

  for (const auto& [record, value] : {std::pair{EXAMPLE, small}, std::pair{three, windowed},
                                      std::pair{one_window, with_window_size}}) {
    SCOPED_TRACE(describe(record));
    EXPECT_EQ(encoded(record), value);
    EXPECT_EQ(reference_value(record), value);
    RefreshRecord back{};
    ASSERT_EQ(decode(value, &back), 0);
    EXPECT_TRUE(equal_records(back, record)) << describe(back);
  }
}

TEST(RecordBinary, RoundTripsEveryKindOfRecordInItsOneEncoding) {
  const RefreshRecord edges[] = {
      rec(ZEROS, 0, 0, 0, 0),
      rec(ABC, I64_MAX, I64_MIN, 999999999, I64_MAX),
      rec(ABC, 1, I64_MAX, 0, I64_MIN),
      rec(ABC, 127, -1, 1, 63),
      rec(ABC, 128, 64, 2, -64),
      with_windows(rec(ABC, 5, -1, 3, 0), 2),  // the smallest windows: three
      with_windows(rec(ABC, 2, 0, 0, 0), 2),   // one window of 2 bytes
      with_windows(rec(ABC, 0, 0, 0, 0), 2),   // an empty file: one window
      with_windows(rec(ABC, (int64_t{1} << 40) + 1, 0, 0, 0), uint64_t{1} << 40),      // two
      with_windows(rec(ABC, int64_t{1} << 40, 0, 0, 0), uint64_t{1} << 40),            // one
      with_windows(rec(ABC, int64_t{100} << 25, 1798213781, 7, 1798213781), 1 << 25),  // 100
  };
  for (const RefreshRecord& r : edges) {
    SCOPED_TRACE(describe(r));
    const std::string v = encoded(r);
    EXPECT_EQ(v, reference_value(r));
    RefreshRecord back{};
    ASSERT_EQ(decode(v, &back), 0);
    EXPECT_TRUE(equal_records(back, r)) << describe(back);
  }

  const uint64_t seed = test_seed("record binary");
  std::mt19937_64 rng(seed);
  int whole = 0, one_window = 0, several = 0;
  for (int i = 0; i < 20000; ++i) {
    const RefreshRecord r = random_binary_record(rng);
    const std::string v = encoded(r);
    ASSERT_EQ(v, reference_value(r)) << "seed " << seed << ": " << describe(r);
    RefreshRecord back{};
    ASSERT_EQ(decode(v, &back), 0) << "seed " << seed << ": " << describe(r);
    ASSERT_TRUE(equal_records(back, r))
        << "seed " << seed << ": " << describe(r) << " came back as " << describe(back);
    (r.window_bytes == 0 ? whole : r.windows.empty() ? one_window : several) += 1;
  }
  EXPECT_GT(whole, 0);
  EXPECT_GT(one_window, 0);
  EXPECT_GT(several, 0);
}

TEST(RecordBinary, RefusesRecordsOutsideTheirRanges) {
  RefreshRecord upper = EXAMPLE;
  upper.sha256[0] = 'B';
  RefreshRecord three = with_windows(rec(ABC, 40, 0, 0, 0), 16);
  RefreshRecord short_one = three, long_one = three, one_window = with_windows(three, 64);
  short_one.windows.pop_back();
  long_one.windows.push_back(digest_of_byte(0x44));
  one_window.windows = {digest_of_byte(0x11)};  // a file of one window keeps none
  RefreshRecord whole_with_digests = three;
  whole_with_digests.window_bytes = 0;
  struct Case {
    const char* name;
    RefreshRecord record;
  };
  const Case cases[] = {
      {"negative size", rec(ABC, -1, 0, 0, 0)},
      {"negative nanoseconds", rec(ABC, 0, 0, -1, 0)},
      {"nanoseconds 10^9", rec(ABC, 0, 0, 1000000000, 0)},
      {"an upper-case digest", upper},
      {"a digest of 63 digits", rec(ABC.substr(0, 63), 0, 0, 0, 0)},
      {"windows of 1 byte", with_windows(rec(ABC, 1, 0, 0, 0), 1)},
      {"windows of 3 bytes", with_windows(rec(ABC, 1, 0, 0, 0), 3)},
      {"windows of 2^41 bytes", with_windows(rec(ABC, 1, 0, 0, 0), uint64_t{1} << 41)},
      {"one digest short", short_one},
      {"one digest too many", long_one},
      {"a digest for a file of one window", one_window},
      {"digests without a window size", whole_with_digests},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(record_encode(c.record, out), -1) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

// What a decode of a damaged value may do: refuse it, leaving the output
// as it was, or return a record whose encoding is exactly those bytes.
// Returns what went wrong, or "" (and counts an acceptance in *accepted).
std::string refused_or_canonical(const std::string& v, int* accepted) {
  const RefreshRecord before = with_windows(rec(ZEROS, 9, 9, 9, 9), 4);
  RefreshRecord r = before;
  if (decode(v, &r) != 0)
    return equal_records(r, before) ? "" : "a refused value changed the output";
  ++*accepted;
  return encoded(r) == v ? "" : "accepted a value that is not the encoding of " + describe(r);
}

std::string hex(const std::string& v) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : v) s += std::string{DIGITS[c >> 4], DIGITS[c & 15]};
  return s;
}

// Valid values of every shape for the damage tests: the golden records,
// both time signs, numbers at their longest, windows of 2 and 2^40 bytes,
// and a few random ones (kept short, each is damaged in every byte).
std::vector<std::string> values_to_damage(std::mt19937_64& rng) {
  std::vector<std::string> values = {
      encoded(EXAMPLE),
      encoded(rec(ZEROS, 0, 0, 0, 0)),
      encoded(rec(ABC, I64_MAX, I64_MIN, 999999999, I64_MAX)),
      encoded(with_windows(rec(ABC, 300, -65, 7, 1798213781), 128)),
      encoded(with_windows(rec(ABC, 5, -1, 3, 0), 2)),
      encoded(with_windows(rec(ABC, (int64_t{1} << 40) + 1, 0, 0, 0), uint64_t{1} << 40)),
      encoded(with_windows(rec(ABC, 10, 0, 0, 0), 16)),
  };
  while (values.size() < 12) {
    const RefreshRecord r = random_binary_record(rng);
    if (r.windows.size() <= 3) values.push_back(encoded(r));
  }
  return values;
}

// Every cut, every change of one byte, every byte added at the end of
// `value`, each handed to `check`.
void for_each_damage(const std::string& value,
                     const std::function<void(const std::string&, const std::string&)>& check) {
  for (size_t n = 0; n < value.size(); ++n)
    check(value.substr(0, n), "cut to " + std::to_string(n));
  for (size_t i = 0; i < value.size(); ++i) {
    for (int b = 0; b < 256; ++b) {
      if (static_cast<char>(b) == value[i]) continue;
      std::string v = value;
      v[i] = static_cast<char>(b);
      check(v, "byte " + std::to_string(i) + " set to " + std::to_string(b));
    }
  }
  for (int b = 0; b < 256; ++b)
    check(value + static_cast<char>(b), "appended " + std::to_string(b));
}

TEST(RecordBinary, EveryCutChangedOrAppendedByteIsRefused) {
  const uint64_t seed = test_seed("record damage");
  std::mt19937_64 rng(seed);
  int by_chance = 0;
  for (const std::string& value : values_to_damage(rng)) {
    ASSERT_NE(value, "<refused>");
    for_each_damage(value, [&](const std::string& v, const std::string& what) {
      if (HasFatalFailure()) return;
      const std::string wrong = refused_or_canonical(v, &by_chance);
      if (!wrong.empty())
        FAIL() << "seed " << seed << ": " << hex(value) << " " << what << ": " << wrong;
    });
    if (HasFatalFailure()) return;
  }
  // A CRC-16 catches every change of one byte; a cut or an added byte
  // passes it only when the last two bytes happen to be the checksum of
  // the rest, and then the decode must have read its own encoding, which
  // refused_or_canonical checked.
  printf("damaged values that passed the checksum by chance: %d\n", by_chance);
}

// The same damage with the checksum made right again: the layout alone
// must refuse every other spelling of a record (a number not in its
// shortest form, a length that is not the fields', a digest count that is
// not the file's).
TEST(RecordBinary, WithItsChecksumRightADamagedValueIsRefusedOrItsOwnEncoding) {
  const uint64_t seed = test_seed("record damage with checksum");
  std::mt19937_64 rng(seed);
  int accepted = 0;
  for (const std::string& value : values_to_damage(rng)) {
    const std::string body = value.substr(0, value.size() - 2);
    for_each_damage(body, [&](const std::string& b, const std::string& what) {
      if (HasFatalFailure()) return;
      const std::string wrong = refused_or_canonical(with_crc(b), &accepted);
      if (!wrong.empty())
        FAIL() << "seed " << seed << ": " << hex(value) << " " << what << ": " << wrong;
    });
    if (HasFatalFailure()) return;
  }
  // A changed digest byte or time keeps it a record: the check above ran.
  EXPECT_GT(accepted, 0);
}

TEST(RecordBinary, RefusesDamagedSamples) {
  // A file of 40 bytes in windows of 16: three digests.
  const RefreshRecord base = with_windows(rec(ABC, 40, 1798213781, 7, -86400), 16);
  const Fields good = fields_of(base);
  ASSERT_EQ(good.value(), encoded(base));
  struct Case {
    const char* name;
    std::function<void(Fields&)> damage;
    bool crc_right = true;
  };
  const std::string digest(32, '\x5a');
  const Case cases[] = {
      {"wrong magic", [](Fields& f) { f.magic = "DS"; }},
      {"the magic in lower case", [](Fields& f) { f.magic = "dr"; }},
      {"version 0", [](Fields& f) { f.version = std::string(1, '\0'); }},
      {"version 1", [](Fields& f) { f.version = "\x01"; }},
      {"version 3", [](Fields& f) { f.version = "\x03"; }},
      {"flag bit 6 set", [](Fields& f) { f.flags = "\x44"; }},
      {"flag bit 7 set", [](Fields& f) { f.flags = "\x84"; }},
      {"flag bits 6-7 set", [](Fields& f) { f.flags = "\xc4"; }},
      {"window log2 41", [](Fields& f) { f.flags = "\x29"; }},
      {"window log2 63", [](Fields& f) { f.flags = "\x3f"; }},
      {"window log2 6 (one window: no digests)", [](Fields& f) { f.flags = "\x06"; }},
      {"the whole digest only, with digests", [](Fields& f) { f.flags = std::string(1, '\0'); }},
      {"size not in its shortest LEB128", [](Fields& f) { f.size = one_byte_longer(f.size); }},
      {"mtime not in its shortest LEB128", [](Fields& f) { f.mtime = one_byte_longer(f.mtime); }},
      {"refreshed not in its shortest LEB128",
       [](Fields& f) { f.refreshed = one_byte_longer(f.refreshed); }},
      {"zero in two LEB128 bytes", [](Fields& f) { f.refreshed = std::string("\x80\x00", 2); }},
      {"a LEB128 of eleven bytes", [](Fields& f) { f.mtime = std::string(10, '\x80') + '\x01'; }},
      {"a LEB128 past 64 bits", [](Fields& f) { f.mtime = std::string(9, '\xff') + '\x02'; }},
      {"nanoseconds 10^9", [](Fields& f) { f.nsec = little_endian(1000000000, 4); }},
      {"nanoseconds 2^32-1", [](Fields& f) { f.nsec = little_endian(0xffffffff, 4); }},
      {"nanoseconds in three bytes", [](Fields& f) { f.nsec.pop_back(); }},
      {"size 2^63, over INT64_MAX", [](Fields& f) { f.size = leb128(uint64_t{1} << 63); }},
      {"size 2^64-1", [](Fields& f) { f.size = leb128(UINT64_MAX); }},
      {"digest count one short", [](Fields& f) { f.windows.resize(64); }},
      {"digest count one long", [&](Fields& f) { f.windows += digest; }},
      {"a digest cut by a byte", [](Fields& f) { f.windows.pop_back(); }},
      {"a digest with a byte more", [](Fields& f) { f.windows += 'x'; }},
      // 2^61 windows of 4 bytes: their 2^66 bytes are 0 modulo 2^64.
      {"more windows than any value holds",
       [](Fields& f) {
         f.flags = "\x02";
         f.size = leb128(uint64_t{INT64_MAX});
         f.windows.clear();
       }},
      {"the whole digest cut short", [](Fields& f) { f.digest.pop_back(); }},
      {"bad CRC", [](Fields&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f = good;
    c.damage(f);
    std::string v = f.value();
    if (!c.crc_right) v.back() = static_cast<char>(v.back() ^ 1);
    RefreshRecord r = EXAMPLE;
    EXPECT_EQ(decode(v, &r), -1) << hex(v);
    EXPECT_TRUE(equal_records(r, EXAMPLE)) << "changed the output";
  }
  const std::string swapped = good.body() + little_endian(crc16_ibm3740(good.body()), 2).substr(1) +
                              little_endian(crc16_ibm3740(good.body()), 1);
  ASSERT_NE(swapped, good.value());
  RefreshRecord r{};
  EXPECT_EQ(decode(swapped, &r), -1) << "a big-endian CRC";
  for (const std::string& v : {std::string(), with_crc(""), with_crc("DR\x02")})
    EXPECT_EQ(decode(v, &r), -1) << hex(v);
}

// A file of one window, of any size below 256 MiB, modified and refreshed
// in this century: its record is at most 56 bytes, the most that ext4
// keeps inside an inode of 256 bytes.
TEST(RecordBinary, ASmallFilesRecordTakesAtMost56Bytes) {
  constexpr int64_t Y2000 = 946684800, END_OF_2099 = 4102444799, MIB256 = int64_t{1} << 28;
  const uint64_t seed = test_seed("record small");
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 10000; ++i) {
    RefreshRecord r = random_record(rng);
    r.size = pick(rng, 0, MIB256 - 1);
    r.mtime_sec = std::clamp(pick(rng, Y2000, END_OF_2099), Y2000, END_OF_2099);
    r.refreshed = std::clamp(pick(rng, Y2000, END_OF_2099), Y2000, END_OF_2099);
    // The whole digest only, or the window of 32 MiB of the tool or any
    // other that holds the whole file.
    const int shape = static_cast<int>(rng() % 3);
    if (shape == 1 && r.size <= (1 << 25)) r = with_windows(r, 1 << 25);
    if (shape == 2) r = with_windows(r, uint64_t{1} << (28 + rng() % 13));
    ASSERT_TRUE(r.windows.empty());
    const std::string v = encoded(r);
    ASSERT_LE(v.size(), 56u) << "seed " << seed << ": " << describe(r);
  }
  EXPECT_EQ(encoded(rec(ABC, MIB256 - 1, END_OF_2099, 999999999, END_OF_2099)).size(), 56u);
}

TEST(RecordWindows, CountsProofsAndDigests) {
  struct Count {
    uint64_t size, window, windows;
  };
  const Count counts[] = {{0, 16, 1},  {1, 16, 1},  {16, 16, 1}, {17, 16, 2},
                          {32, 16, 2}, {33, 16, 3}, {5, 0, 1},   {I64_MAX, 2, uint64_t{1} << 62}};
  for (const Count& c : counts)
    EXPECT_EQ(record_window_count(c.size, c.window), c.windows) << c.size << " / " << c.window;

  struct stat st = status(40, 1798213781, 7);
  const std::vector<WindowDigest> three = {digest_of_byte(1), digest_of_byte(2), digest_of_byte(3)};
  const RefreshRecord r = record_make_windows(ABC.c_str(), st, 1798213781, 16, three);
  EXPECT_EQ(r.version, static_cast<int>(RECORD_BINARY_VERSION));
  EXPECT_EQ(r.window_bytes, 16u);
  EXPECT_EQ(r.windows, three);
  EXPECT_TRUE(record_proves_windows(r, 16));
  EXPECT_FALSE(record_proves_windows(r, 32));
  EXPECT_FALSE(record_proves_windows(whole_only(r), 16));
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(record_window_digest(r, i), three[i]);

  // A file of one window keeps its whole digest as its window's.
  st.st_size = 10;
  const RefreshRecord one = record_make_windows(ABC.c_str(), st, 1798213781, 16, {three[0]});
  EXPECT_TRUE(one.windows.empty());
  EXPECT_TRUE(record_proves_windows(one, 16));
  const std::string abc = digest_bytes(ABC.c_str());
  const WindowDigest whole = record_window_digest(one, 0);
  EXPECT_EQ(std::string(whole.begin(), whole.end()), abc);
  RefreshRecord back{};
  ASSERT_EQ(decode(encoded(one), &back), 0);
  EXPECT_TRUE(record_proves_windows(back, 16));
}

// A record of `k` windows of 32 MiB, modified and refreshed in this
// century (a file of k * 32 MiB).
RefreshRecord record_of_windows(uint64_t k) {
  return with_windows(rec(ABC, static_cast<int64_t>(k << 25), 1798213781, 7, 1798213781), 1 << 25);
}

// The most windows of 32 MiB whose record fits RECORD_BINARY_WINDOWS_MAX.
uint64_t most_windows_that_fit() {
  uint64_t k = 2;
  while (reference_value(record_of_windows(k + 1)).size() <= RECORD_BINARY_WINDOWS_MAX) ++k;
  return k;
}

// A time whose zigzag LEB128 takes `bytes` bytes (1 to 10).
int64_t time_of_length(int bytes) {
  return bytes == 1 ? 0 : int64_t{1} << (7 * (bytes - 1) - 1);
}

// A valid record whose value is exactly `length` bytes: windows of 1 MiB,
// the times as long as it takes.
RefreshRecord record_of_length(size_t length) {
  for (uint64_t k = 2; k < 200; ++k) {
    for (int m = 1; m <= 10; ++m) {
      for (int t = 1; t <= 10; ++t) {
        RefreshRecord r = with_windows(
            rec(ABC, static_cast<int64_t>(k << 20), time_of_length(m), 0, time_of_length(t)),
            1 << 20);
        if (reference_value(r).size() == length) return r;
      }
    }
  }
  ADD_FAILURE() << "no record of " << length << " bytes";
  return EXAMPLE;
}

// The attribute setter of the seam: keeps every value it is given and
// refuses, with `err`, those longer than `refuse_above` bytes.
struct FakeSetter {
  size_t refuse_above = SIZE_MAX;
  int err = 0;
  std::vector<std::string> values;
  bool other_call = false;  // another name or flags than a record's
};
FakeSetter fake_setter;

int fake_set(int, const char* name, const void* value, size_t size, int flags) {
  if (strcmp(name, RECORD_ATTR_NAME) != 0 || flags != 0) fake_setter.other_call = true;
  fake_setter.values.emplace_back(static_cast<const char*>(value), size);
  if (size > fake_setter.refuse_above) {
    errno = fake_setter.err;
    return -1;
  }
  return 0;
}

TEST(RecordWrite, WritesTheBinaryValueOrTheWholeDigestWhereWindowsDoNotFit) {
  const uint64_t most = most_windows_that_fit();
  // The size of attribute that the README speaks of: some 94 windows of
  // 32 MiB, files up to 2.9 GiB.
  EXPECT_EQ(most, 94u);
  const RefreshRecord four = record_of_windows(4);
  const RefreshRecord fits = record_of_windows(most);
  const RefreshRecord too_many = record_of_windows(most + 1);
  ASSERT_LE(reference_value(fits).size(), RECORD_BINARY_WINDOWS_MAX);
  ASSERT_GT(reference_value(too_many).size(), RECORD_BINARY_WINDOWS_MAX);
  const RefreshRecord one_window = with_windows(EXAMPLE, 1 << 25);
  RefreshRecord bad_count = four;
  bad_count.windows.pop_back();

  const std::string v_four = reference_value(four),
                    v_four_whole = reference_value(whole_only(four));
  const size_t NEVER = SIZE_MAX, ALWAYS = 0;
  struct Case {
    const char* name;
    RefreshRecord record;
    size_t refuse_above;
    int err;
    RecordWriteResult result;
    int result_errno;  // when RECORD_WRITE_FAILED
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"a small file", EXAMPLE, NEVER, 0, RECORD_WRITTEN, 0, {reference_value(EXAMPLE)}},
      {"a file of one window",
       one_window,
       NEVER,
       0,
       RECORD_WRITTEN,
       0,
       {reference_value(one_window)}},
      {"four windows", four, NEVER, 0, RECORD_WRITTEN, 0, {v_four}},
      {"the most windows that fit", fits, NEVER, 0, RECORD_WRITTEN, 0, {reference_value(fits)}},
      {"one window more",
       too_many,
       NEVER,
       0,
       RECORD_WRITTEN,
       0,
       {reference_value(whole_only(too_many))}},
      {"E2BIG for the windows", four, 100, E2BIG, RECORD_WRITTEN, 0, {v_four, v_four_whole}},
      {"ENOSPC for the windows", four, 100, ENOSPC, RECORD_WRITTEN, 0, {v_four, v_four_whole}},
      {"ERANGE for the windows", four, 100, ERANGE, RECORD_WRITTEN, 0, {v_four, v_four_whole}},
      {"ENOSPC for the windows and the whole digest",
       four,
       ALWAYS,
       ENOSPC,
       RECORD_WRITE_FAILED,
       ENOSPC,
       {v_four, v_four_whole}},
      {"E2BIG for the whole digest",
       EXAMPLE,
       ALWAYS,
       E2BIG,
       RECORD_WRITE_FAILED,
       E2BIG,
       {reference_value(EXAMPLE)}},
      {"EPERM for the windows", four, ALWAYS, EPERM, RECORD_WRITE_FAILED, EPERM, {v_four}},
      {"EDQUOT for the windows", four, ALWAYS, EDQUOT, RECORD_WRITE_FAILED, EDQUOT, {v_four}},
      {"EIO for the windows", four, ALWAYS, EIO, RECORD_WRITE_FAILED, EIO, {v_four}},
      {"ENOTSUP", four, ALWAYS, ENOTSUP, RECORD_NOT_SUPPORTED, 0, {v_four}},
      {"a digest count not the file's", bad_count, NEVER, 0, RECORD_WRITE_FAILED, EINVAL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_setter = FakeSetter{c.refuse_above, c.err, {}, false};
    errno = 0;
    const RecordWriteResult result = record_detail::record_write_with(fake_set, 3, c.record);
    const int err = errno;
    EXPECT_EQ(result, c.result);
    if (c.result == RECORD_WRITE_FAILED) {
      EXPECT_EQ(err, c.result_errno) << strerror(err);
    }
    EXPECT_EQ(fake_setter.values, c.values);
    EXPECT_FALSE(fake_setter.other_call);
  }
}

// The attribute getter of the seam: gives `fake_value` as fgetxattr gives
// a value, ERANGE when the buffer is too small for it.
std::string fake_value;

ssize_t fake_get(int, const char* name, void* value, size_t size) {
  if (strcmp(name, RECORD_ATTR_NAME) != 0) {
    errno = ENODATA;
    return -1;
  }
  if (size < fake_value.size()) {
    errno = ERANGE;
    return -1;
  }
  memcpy(value, fake_value.data(), fake_value.size());
  return static_cast<ssize_t>(fake_value.size());
}

TEST(RecordRead, ReadsBothFormsAndNothingLonger) {
  const RefreshRecord four = record_of_windows(4);
  const RefreshRecord longest = record_of_length(RECORD_BINARY_WINDOWS_MAX);
  const RefreshRecord byte_more = record_of_length(RECORD_BINARY_WINDOWS_MAX + 1);
  const RefreshRecord window_more = record_of_windows(most_windows_that_fit() + 1);
  RefreshRecord text_record = EXAMPLE;
  text_record.version = 1;
  // The decoder alone takes the longer values: only their length refuses them.
  for (const RefreshRecord& r : {byte_more, window_more}) {
    RefreshRecord back{};
    EXPECT_EQ(decode(encoded(r), &back), 0);
  }
  std::string damaged = encoded(four);
  damaged[40] ^= 1;
  struct Case {
    const char* name;
    std::string value;
    RecordReadResult result;
    RefreshRecord record;  // when RECORD_FOUND
  };
  const Case cases[] = {
      {"a text record (version 1)", EXAMPLE_TEXT, RECORD_FOUND, text_record},
      {"a binary record", encoded(EXAMPLE), RECORD_FOUND, EXAMPLE},
      {"a binary record with windows", encoded(four), RECORD_FOUND, four},
      {"a binary record of the longest length", encoded(longest), RECORD_FOUND, longest},
      {"a binary record a byte longer", encoded(byte_more), RECORD_UNPARSABLE, {}},
      {"a binary record of a window more", encoded(window_more), RECORD_UNPARSABLE, {}},
      {"a damaged binary record", damaged, RECORD_UNPARSABLE, {}},
      {"the magic alone", "DR", RECORD_UNPARSABLE, {}},
      {"a text record after the magic", "DR" + EXAMPLE_TEXT, RECORD_UNPARSABLE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_value = c.value;
    const RefreshRecord before = with_windows(rec(ZEROS, 9, 9, 9, 9), 4);
    RefreshRecord r = before;
    EXPECT_EQ(record_detail::record_read_with(fake_get, 3, &r), c.result);
    EXPECT_TRUE(equal_records(r, c.result == RECORD_FOUND ? c.record : before)) << describe(r);
  }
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

TEST_F(RecordAttr, WriteStoresTheBinaryValueAndLeavesBytesAndTimes) {
  const struct stat before = lstat_of(path_);
  {
    // A read-only descriptor is enough: the attribute needs write
    // permission on the file, not on the descriptor.
    FdGuard fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(record_write(fd.get(), EXAMPLE), RECORD_WRITTEN);
  }
  EXPECT_EQ(attr_of(path_, RECORD_ATTR_NAME), reference_value(EXAMPLE));
  RefreshRecord r{};
  ASSERT_EQ(read_record(path_, &r), RECORD_FOUND);
  EXPECT_TRUE(equal_records(r, EXAMPLE)) << describe(r);

  // A record with window digests replaces it, and is read back whole.
  const RefreshRecord second = with_windows(rec(ZEROS, 50, 5, 6, 7), 16);
  ASSERT_EQ(second.windows.size(), 4u);
  {
    FdGuard fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(record_write(fd.get(), second), RECORD_WRITTEN);
  }
  EXPECT_EQ(attr_of(path_, RECORD_ATTR_NAME), reference_value(second));
  ASSERT_EQ(read_record(path_, &r), RECORD_FOUND);
  EXPECT_TRUE(equal_records(r, second)) << describe(r);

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
  const Case cases[] = {
      {"nothing", false, "", RECORD_ABSENT},
      {"a record", true, reference_value(EXAMPLE), RECORD_FOUND},
      {"a text record", true, EXAMPLE_TEXT, RECORD_FOUND},
      {"a record with a wrong checksum", true, reference_value(EXAMPLE).substr(0, 51) + "\x01\x02",
       RECORD_UNPARSABLE},
      {"a record and a byte", true, reference_value(EXAMPLE) + "x", RECORD_UNPARSABLE},
      {"a text record and a newline", true, EXAMPLE_TEXT + "\n", RECORD_UNPARSABLE},
      {"a text record and a NUL", true, EXAMPLE_TEXT + std::string(1, '\0'), RECORD_UNPARSABLE},
      {"garbage", true, "\x01\x02garbage", RECORD_UNPARSABLE},
      {"an unknown version", true, "dunor-refresh-2" + EXAMPLE_TEXT.substr(strlen(RECORD_VERSION)),
       RECORD_UNPARSABLE},
      {"an empty value", true, "", RECORD_UNPARSABLE},
      {"one byte longer than any text record", true, std::string(RECORD_VALUE_MAX + 1, '7'),
       RECORD_UNPARSABLE},
      {"much longer than any record", true, std::string(4000, 'x'), RECORD_UNPARSABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = dir_ / c.name;
    write_file(f, "abc");
    plant_attr(f, "user.other", "not ours");
    if (c.plant) plant_attr(f, RECORD_ATTR_NAME, c.value);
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

// Fills the attribute space of the file open on `fd` (the room in its
// inode and its attribute block) so that no record fits any more: each
// filler takes the largest value that still fits, until not even an empty
// one does.
bool fill_attribute_space(int fd) {
  const std::string big(65536, 'f');
  int fillers = 0;
  for (; fillers < 64; ++fillers) {
    const std::string name = "user.filler" + std::to_string(fillers);
    if (fsetxattr(fd, name.c_str(), "", 0, 0) != 0) break;
    size_t fits = 0, refused = big.size() + 1;
    while (refused - fits > 1) {
      const size_t size = fits + (refused - fits) / 2;
      (fsetxattr(fd, name.c_str(), big.data(), size, 0) == 0 ? fits : refused) = size;
    }
    if (fsetxattr(fd, name.c_str(), big.data(), fits, 0) != 0) return false;
  }
  return fillers > 0 && fillers < 64;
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

// The blocks a file takes, as `stat -c %b` shows them, after its data and
// attributes are on the disk.
long long blocks_of(const std::string& path) {
  FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(fsync(fd.get()), 0) << path;
  return static_cast<long long>(lstat_of(path).st_blocks);
}

// Small files' records written with record_write on `fs`: each adds no
// block to its file. With `text_too`, a value of 145 bytes, as long as a
// text record of earlier versions, is planted as well and must take a
// block of 4 KiB: so the image shows what a value over the inode's room
// costs.
void expect_small_records_add_no_block(const LoopImage& fs, bool text_too) {
  const int64_t END_OF_2099 = 4102444799;
  const RefreshRecord text_long = rec(ABC, 1234, 1798213781, 7, 1798213781);
  ASSERT_EQ(formatted(text_long).size(), 145u);
  struct Case {
    const char* name;
    bool binary;  // record_write of `record`, else its text planted
    bool own;     // the file's own record instead of `record`
    RefreshRecord record;
  };
  const Case cases[] = {
      {"its own record", true, true, {}},
      {"the longest record of a small file", true, false,
       rec(ABC, (int64_t{1} << 28) - 1, END_OF_2099, 999999999, END_OF_2099)},
      {"a file of one window with its window size", true, false,
       with_windows(rec(ABC, 4096, END_OF_2099, 999999999, END_OF_2099), 1 << 25)},
      {"a text value of 145 bytes", false, false, text_long},
  };
  for (const Case& c : cases) {
    if (!c.binary && !text_too) continue;
    SCOPED_TRACE(c.name);
    const std::string f = fs / c.name;
    const std::string content = random_bytes(100, 5);
    write_file(f, content);
    const long long before = blocks_of(f);
    ASSERT_GT(before, 0);
    char hex_digest[SHA256_HEX_SIZE];
    sha256_hex(content.data(), content.size(), hex_digest);
    const RefreshRecord r = c.own ? record_make(hex_digest, lstat_of(f), time(nullptr)) : c.record;
    if (c.binary) {
      FdGuard fd(open(f.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(record_write(fd.get(), r), RECORD_WRITTEN);
      EXPECT_LE(attr_of(f, RECORD_ATTR_NAME).size(), 56u);
      EXPECT_EQ(attr_of(f, RECORD_ATTR_NAME), reference_value(r));
    } else {
      plant_attr(f, RECORD_ATTR_NAME, formatted(r));
    }
    const long long after = blocks_of(f);
    if (c.binary) {
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(after, before + 8) << "a block of 4 KiB in units of 512 bytes";
    }
    FdGuard fd(open(f.c_str(), O_RDONLY | O_CLOEXEC));
    RefreshRecord back{};
    ASSERT_EQ(record_read(fd.get(), &back), RECORD_FOUND);
    RefreshRecord want = r;
    if (!c.binary) want.version = 1;
    EXPECT_TRUE(equal_records(back, want)) << describe(back);
  }
}

TEST(RecordFileSystems, ASmallFilesRecordAddsNoBlockOnExt4WithInodesOf256Bytes) {
  LoopExt4 fs(64, "-I 256 -b 4096");
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  ASSERT_TRUE(shell("tune2fs -l \"$(findmnt -n -o SOURCE '" + fs.mount_point() +
                    "')\" | grep -Eq '^Inode size:[[:space:]]+256$'"));
  expect_small_records_add_no_block(fs, true);
}

TEST(RecordFileSystems, ASmallFilesRecordAddsNoBlockOnXfs) {
  LoopXfs fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  expect_small_records_add_no_block(fs, false);
}

// A record with the most window digests that RECORD_BINARY_WINDOWS_MAX
// allows is stored as it is on ext4 (4 KiB blocks) and xfs, and read back
// with every digest. On ext4 of 1 KiB blocks, where it cannot fit the one
// attribute block, the kernel refuses it and the whole digest is stored.
TEST(RecordFileSystems, TheMostWindowsThatFitAreStoredOnExt4AndXfs) {
  if (!running_as_root()) GTEST_SKIP() << "mounting images needs root";
  const RefreshRecord most = record_of_windows(most_windows_that_fit());
  struct Place {
    const char* name;
    std::unique_ptr<LoopImage> fs;
    bool windows_kept;
  };
  Place places[] = {
      {"ext4, 4 KiB blocks", std::make_unique<LoopExt4>(64, "-I 256 -b 4096"), true},
      {"xfs", std::make_unique<LoopXfs>(), true},
      {"ext4, 1 KiB blocks", std::make_unique<LoopExt4>(16, "-I 256 -b 1024"), false},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    if (!p.fs->ok()) {
      printf("not on %s: %s\n", p.name, p.fs->why().c_str());
      continue;
    }
    const std::string f = *p.fs / "large";
    write_file(f, "a file that stands in for one of 94 windows");
    const RefreshRecord stored = p.windows_kept ? most : whole_only(most);
    {
      FdGuard fd(open(f.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(record_write(fd.get(), most), RECORD_WRITTEN);
    }
    EXPECT_EQ(attr_of(f, RECORD_ATTR_NAME), reference_value(stored));
    FdGuard fd(open(f.c_str(), O_RDONLY | O_CLOEXEC));
    RefreshRecord back{};
    ASSERT_EQ(record_read(fd.get(), &back), RECORD_FOUND);
    EXPECT_TRUE(equal_records(back, stored)) << describe(back);
  }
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
    ASSERT_EQ(record_write(fd.get(), EXAMPLE), RECORD_WRITTEN);
  }
  struct ReadCase {
    int err;
    int calls;
    RecordReadResult result;
  };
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
              reference_value(c.result == RECORD_WRITTEN ? next : EXAMPLE));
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
