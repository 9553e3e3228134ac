// The one probe of the processor's features.
#include "support/cpu.h"

#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
#include <cpuid.h>
#endif

namespace dunor::detail {

#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)

// The compiler's own table answers for the extensions it knows, and checks
// for AVX2 that the operating system saves the wide registers; the SHA
// extensions are read from CPUID leaf 7 (they use only the SSE registers).
CpuFeatures cpu_probe() {
  __builtin_cpu_init();
  CpuFeatures f{};
  f.ssse3 = __builtin_cpu_supports("ssse3");
  f.sse41 = __builtin_cpu_supports("sse4.1");
  f.pclmul = __builtin_cpu_supports("pclmul");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.vpclmulqdq = __builtin_cpu_supports("vpclmulqdq");
  f.bmi2 = __builtin_cpu_supports("bmi2");
  unsigned eax, ebx, ecx, edx;
  f.sha = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA) != 0;
  return f;
}

#else

CpuFeatures cpu_probe() {
  return CpuFeatures{};
}

#endif

}  // namespace dunor::detail
