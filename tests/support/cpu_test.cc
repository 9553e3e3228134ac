// The processor probe against CPUID read here directly.
#include "support/cpu.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace dunor::detail {
namespace {

TEST(CpuFeatures, AgreeWithCpuidAndAreOneRecord) {
  const CpuFeatures& f = cpu_features();
#if defined(DUNOR_PORTABLE) || !defined(__x86_64__)
  for (bool b : {f.ssse3, f.sse41, f.pclmul, f.avx2, f.vpclmulqdq, f.bmi2, f.sha}) EXPECT_FALSE(b);
#else
  unsigned a, b, c, d;
  ASSERT_TRUE(__get_cpuid(1, &a, &b, &c, &d));
  EXPECT_EQ(f.ssse3, (c & bit_SSSE3) != 0);
  EXPECT_EQ(f.sse41, (c & bit_SSE4_1) != 0);
  EXPECT_EQ(f.pclmul, (c & bit_PCLMUL) != 0);
  // The wide registers count only when the system saves them (XCR0 bits 1
  // and 2, readable once OSXSAVE is set).
  bool ymm_saved = false;
  if (c & bit_OSXSAVE) {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    ymm_saved = (lo & 6) == 6;
  }
  ASSERT_TRUE(__get_cpuid_count(7, 0, &a, &b, &c, &d));
  EXPECT_EQ(f.avx2, ymm_saved && (b & bit_AVX2) != 0);
  EXPECT_EQ(f.bmi2, (b & bit_BMI2) != 0);
  EXPECT_EQ(f.sha, (b & bit_SHA) != 0);
  EXPECT_EQ(f.vpclmulqdq, ymm_saved && (c & bit_VPCLMULQDQ) != 0);
#endif
  // Every caller, on any thread, reads the same record.
  std::vector<const CpuFeatures*> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &cpu_features(); });
  for (auto& t : threads) t.join();
  for (const CpuFeatures* s : seen) EXPECT_EQ(s, &f);
}

}  // namespace
}  // namespace dunor::detail
