// The processor's instruction-set extensions that the library's fast paths
// use, probed once for the whole process. Not part of the umbrella header.
//
// Every fast path reads this one record instead of asking the processor
// itself, so that all of them see the same answers and the question is put
// once. A path that also needs its result proven first (the SHA-256 forms
// compute a known digest) does that on top of the record.
#pragma once

namespace dunor::detail {

struct CpuFeatures {
  bool ssse3;       // SSSE3 (byte shuffles)
  bool sse41;       // SSE4.1
  bool pclmul;      // PCLMULQDQ: 64 x 64-bit carry-less products
  bool avx2;        // AVX2, with the operating system saving its registers
  bool vpclmulqdq;  // VPCLMULQDQ: carry-less products on 256-bit registers
  bool bmi2;        // BMI2 (RORX and friends)
  bool sha;         // the SHA extensions (SHA256RNDS2, SHA256MSG1/2)
};

// Asks the processor (CPUID and the compiler's feature table). All false
// off x86-64 and in the portable build, which leaves the fast paths out.
CpuFeatures cpu_probe();

// The features of this processor: filled by cpu_probe on the first call
// (thread-safe, any thread may be first) and the same record on every later
// one. Inline, so that a fast path's check is a load and a branch.
inline const CpuFeatures& cpu_features() {
  static const CpuFeatures features = cpu_probe();
  return features;
}

}  // namespace dunor::detail
