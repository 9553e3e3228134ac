// Names as printed: control characters escaped in the names that hold
// them, every other name byte for byte.
#include <string>

#include <gtest/gtest.h>

#include "names.h"

namespace dunor::test {
namespace {

TEST(Names, QuotingTable) {
  const std::pair<std::string, std::string> cases[] = {
      // Unchanged: no control character, backslashes and UTF-8 included.
      {"", ""},
      {"plain/name.txt", "plain/name.txt"},
      {"back\\slash", "back\\slash"},
      {"\\n is two bytes", "\\n is two bytes"},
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
      // A name that needs escaping has its backslashes doubled, so that
      // "a\\n" (backslash, n) and "a\n" (newline) read back differently.
      {"a\\n\n", "a\\\\n\\n"},
      {"\\\x01\\", "\\\\\\001\\\\"},
  };
  for (const auto& [name, printed] : cases) {
    EXPECT_EQ(quote_name(name.c_str()), printed) << testing::PrintToString(name);
    EXPECT_EQ(name_needs_quoting(name.c_str()), name != printed) << testing::PrintToString(name);
  }
}

// Every single byte: the printed form holds no control character, and
// reading its escapes back gives the byte.
TEST(Names, EveryByteAloneReadsBack) {
  for (int b = 1; b < 256; ++b) {
    const std::string name = std::string("<") + static_cast<char>(b) + ">";
    const std::string printed = quote_name(name.c_str());
    for (unsigned char c : printed) EXPECT_FALSE(c < 0x20 || c == 0x7F) << b;
    const bool control = b < 0x20 || b == 0x7F;
    if (!control) {
      EXPECT_EQ(printed, name) << b;
      continue;
    }
    ASSERT_EQ(printed.front(), '<');
    ASSERT_EQ(printed.back(), '>');
    const std::string escape = printed.substr(1, printed.size() - 2);
    ASSERT_EQ(escape[0], '\\') << b;
    int value = -1;
    if (escape.size() == 4) {
      value = (escape[1] - '0') * 64 + (escape[2] - '0') * 8 + (escape[3] - '0');
    } else {
      ASSERT_EQ(escape.size(), 2u) << b;
      const std::string letters = "abtnvfr";
      const std::string bytes = "\a\b\t\n\v\f\r";
      const size_t at = letters.find(escape[1]);
      ASSERT_NE(at, std::string::npos) << b;
      value = static_cast<unsigned char>(bytes[at]);
    }
    EXPECT_EQ(value, b);
  }
}

}  // namespace
}  // namespace dunor::test
