// Names as printed: control characters escaped and backslashes doubled in
// the names that hold them, every other name byte for byte.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "names.h"

namespace dunor::test {
namespace {

TEST(Names, QuotingTable) {
  const std::pair<std::string, std::string> cases[] = {
      // Unchanged: no control character and no backslash, UTF-8 included.
      {"", ""},
      {"plain/name.txt", "plain/name.txt"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xFF\x80", "caf\xC3\xA9 \xE2\x80\x94 \xFF\x80"},
      {" ~!\"'$", " ~!\"'$"},
      // Escaped.
      {"a\nverified", "a\\nverified"},
      {"tab\there", "tab\\there"},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"\x01", "\\001"},
      {"esc\x1B[2J", "esc\\033[2J"},
      {"\x1F\x7F", "\\037\\177"},
      {std::string("x\x7F", 2), "x\\177"},
      // Every backslash is doubled, in a name without a control character
      // too, so that "a\\n" (backslash, n) and "a\n" (newline) print apart,
      // as do a name that holds the four bytes "\001" and one that holds
      // the byte 1.
      {"back\\slash", "back\\\\slash"},
      {"\\n is two bytes", "\\\\n is two bytes"},
      {"a\\n", "a\\\\n"},
      {"\\001", "\\\\001"},
      {"\\", "\\\\"},
      {"caf\xC3\xA9\\", "caf\xC3\xA9\\\\"},
      {"a\\n\n", "a\\\\n\\n"},
      {"\\\x01\\", "\\\\\\001\\\\"},
  };
  for (const auto& [name, printed] : cases) {
    EXPECT_EQ(quote_name(name.c_str()), printed) << testing::PrintToString(name);
    EXPECT_EQ(name_needs_quoting(name.c_str()), name != printed) << testing::PrintToString(name);
  }
}

// Reads a printed name back: each backslash begins an escape (a doubled
// backslash, a C escape letter, or three octal digits). Fails the test on
// any other backslash.
std::string read_back(const std::string& printed) {
  const std::string letters = "abtnvfr";
  const std::string bytes = "\a\b\t\n\v\f\r";
  std::string name;
  for (size_t i = 0; i < printed.size(); ++i) {
    if (printed[i] != '\\') {
      name += printed[i];
      continue;
    }
    if (i + 1 >= printed.size()) {
      ADD_FAILURE() << "a backslash at the end: " << testing::PrintToString(printed);
      return name;
    }
    const char next = printed[++i];
    if (next == '\\') {
      name += '\\';
    } else if (const size_t at = letters.find(next); at != std::string::npos) {
      name += bytes[at];
    } else if (next >= '0' && next <= '3' && i + 2 < printed.size()) {
      name += static_cast<char>((next - '0') * 64 + (printed[i + 1] - '0') * 8 +
                                (printed[i + 2] - '0'));
      i += 2;
    } else {
      ADD_FAILURE() << "a backslash that begins no escape: " << testing::PrintToString(printed);
    }
  }
  return name;
}

// Every single byte: the printed form holds no control character, reads
// back to the byte, and differs from the name only for a control character
// or a backslash.
TEST(Names, EveryByteAloneReadsBack) {
  for (int b = 1; b < 256; ++b) {
    const std::string name = std::string("<") + static_cast<char>(b) + ">";
    const std::string printed = quote_name(name.c_str());
    for (unsigned char c : printed) EXPECT_FALSE(c < 0x20 || c == 0x7F) << b;
    const bool quoted = b < 0x20 || b == 0x7F || b == '\\';
    EXPECT_EQ(printed != name, quoted) << b;
    if (quoted) {
      EXPECT_EQ(printed[1], '\\') << b;
      EXPECT_TRUE(printed.size() == 4 || printed.size() == 6) << b;
    }
    EXPECT_EQ(read_back(printed), name) << b;
  }
}

// Random names over the bytes that matter (backslash, the letters and
// digits of escapes, control characters, UTF-8): no two print alike,
// since each printed form reads back to its own name.
TEST(Names, RandomNamesReadBack) {
  const uint64_t seed = test_seed("Names.RandomNamesReadBack");
  std::mt19937_64 rng(seed);
  const std::string alphabet = std::string("\\ntr01237ab\x01\n\t\x1B\x7F\xC3\xA9/.", 20);
  for (int round = 0; round < 20000; ++round) {
    std::string name(rng() % 12, ' ');
    for (char& c : name) c = alphabet[rng() % alphabet.size()];
    const std::string printed = quote_name(name.c_str());
    for (unsigned char c : printed) ASSERT_FALSE(c < 0x20 || c == 0x7F);
    ASSERT_EQ(read_back(printed), name) << testing::PrintToString(name);
    ASSERT_EQ(name_needs_quoting(name.c_str()), printed != name);
  }
}

}  // namespace
}  // namespace dunor::test
