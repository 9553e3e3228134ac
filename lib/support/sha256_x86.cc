// The SHA-256 compression function on the x86-64 SHA extensions.
//
// SHA256RNDS2 runs two rounds on the eight working words held as two
// vectors, ABEF and CDGH (A in the top lane), taking the two message words
// already added to their round constants in the low lanes of its third
// operand; SHA256MSG1 and SHA256MSG2 compute four schedule words at a time
// (the small sigma0 part and the small sigma1 part). The hash words are
// shuffled into the ABEF/CDGH order once per call, not once per block.
//
// The code is compiled for these instructions through a target attribute,
// so the rest of the library stays baseline x86-64; it is handed out only
// after the processor reports SHA, SSSE3 and SSE4.1 (support/cpu.h) and
// after it has reproduced the digest of "abc" once. The portable build leaves it out.

#include "support/sha256_impl.h"

#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)

#include <immintrin.h>

#include "support/cpu.h"

namespace dunor {
namespace {

__attribute__((target("sha,sse4.1,ssse3"))) void blocks_shani(uint32_t state[8],
                                                              const uint8_t* blocks, size_t count) {
  // Message words are big-endian: reverse the bytes of each 32-bit lane.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  // Lanes named from the top one down.
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));      // D C B A
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));  // H G F E
  abcd = _mm_shuffle_epi32(abcd, 0xB1);                                         // C D A B
  efgh = _mm_shuffle_epi32(efgh, 0x1B);                                         // E F G H
  __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);                                // A B E F
  __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);                             // C D G H

  for (size_t n = 0; n < count; ++n) {
    const __m128i* block = reinterpret_cast<const __m128i*>(blocks + 64 * n);
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;
    __m128i w[4];

    // Sixteen groups of four rounds. Group g uses schedule words 4g..4g+3,
    // kept in w[g % 4]; from group 4 on they are computed from the four
    // groups before: W[t-16] + sigma0(W[t-15]) by MSG1, + W[t-7] by the
    // add, + sigma1(W[t-2]) by MSG2.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i& cur = w[g & 3];
      if (g < 4) {
        cur = _mm_shuffle_epi8(_mm_loadu_si128(block + g), byte_swap);
      } else {
        const __m128i& prev1 = w[(g + 3) & 3];
        const __m128i& prev2 = w[(g + 2) & 3];
        const __m128i& prev3 = w[(g + 1) & 3];
        cur = _mm_sha256msg1_epu32(cur, prev3);
        cur = _mm_add_epi32(cur, _mm_alignr_epi8(prev1, prev2, 4));
        cur = _mm_sha256msg2_epu32(cur, prev1);
      }
      __m128i wk = _mm_add_epi32(
          cur,
          _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_ROUND_CONSTANTS.data() + 4 * g)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
    }

    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);  // F E B A
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);  // D C H G
  abcd = _mm_blend_epi16(feba, dchg, 0xF0);            // D C B A
  efgh = _mm_alignr_epi8(dchg, feba, 8);               // H G F E
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

}  // namespace

Sha256BlocksFn sha256_blocks_shani() {
  static const Sha256BlocksFn usable = [] {
    const detail::CpuFeatures& cpu = detail::cpu_features();
    const bool has = cpu.sha && cpu.ssse3 && cpu.sse41;
    return has && sha256_known_answer(&blocks_shani) ? &blocks_shani : nullptr;
  }();
  return usable;
}

}  // namespace dunor

#else

namespace dunor {

Sha256BlocksFn sha256_blocks_shani() {
  return nullptr;
}

}  // namespace dunor

#endif
