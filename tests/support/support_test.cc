/*
 * Pins down edge results of the support helpers: what zero-size allocations return, which pointer
 * the program name holds, and how running out of memory ends the process.
 */
#include "support/support.h"

#include <cstring>

#include <gtest/gtest.h>

#include "support/guard.h"

namespace dunor {
namespace {

TEST(Support, ProgramNameStartsAsSuiteNameAndKeepsThePointer) {
  const char* before = program_name;
  EXPECT_STREQ(before, "dunor");
  static const char name[] = "./bin/x";
  set_program_name(name);
  EXPECT_EQ(program_name, name);
  // Restores the old pointer, because the name is shared by the whole process.
  set_program_name(before);
}

TEST(Support, ZeroSizeAllocatesAndStrdupCopies) {
  MallocPtr<> a(xmalloc(0));
  ASSERT_TRUE(a);
  // Ownership is released first, since xrealloc may free the old block.
  a.reset(static_cast<unsigned char*>(xrealloc(a.release(), 0)));
  ASSERT_TRUE(a);
  MallocPtr<char> s(xstrdup("abc"));
  EXPECT_STREQ(s.get(), "abc");
}

TEST(SupportDeathTest, OutOfMemoryExitsWithStatus2) {
  EXPECT_EXIT(out_of_memory(), ::testing::ExitedWithCode(2), "^dunor: out of memory\n$");
}

}  // namespace
}  // namespace dunor
