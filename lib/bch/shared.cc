// The shared encoders and fields of the fast paths, the sliced parity
// register, the residue of a received word and its syndromes.
//
// Parity by slicing. With the register A left-aligned in 64-bit words and
// the next eight data bytes read as a big-endian word D,
//   A' = (A shifted up one word) ^ T(A[0] ^ D),   T(v) = v(x) * x^r mod g(x),
// and T(v) is the XOR of eight rows, one per byte of v, from tables built
// once per code. Each data byte costs `words` word XORs instead of
// parity_bytes byte XORs and a dependent table look-up. For r <= 64 the
// register is the single word and the rule is the same.
//
// Residue and syndromes. c(x) mod g(x) = (d(x) x^r + p(x)) mod g(x) =
// parity(d) + p: the residue is the recomputed parity XOR the stored one, so
// a word is a codeword exactly when the two agree, at the cost of encoding.
// Since g(alpha^j) = 0 for j = 1 .. 2t, S_j = c(alpha^j) is the residue, a
// polynomial of degree below r, at alpha^j: a sum of alpha^(i j) over its set
// coefficients i for odd j, and S_2j = S_j^2 because the word is binary.
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
#include <immintrin.h>
#endif

#include "bch/core_internal.h"
#include "bch/field_ops.h"
#include "support/cpu.h"

namespace dunor::detail {
namespace {

// Constant-initialised: no guard on the way to a slot.
constinit BchSharedSlots g_slots;

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void store_be64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  memcpy(p, &v, 8);
}

// Left-aligned register bytes <-> words (missing bytes are 0).
void bytes_to_words(const uint8_t* bytes, int nbytes, uint64_t* words, int nwords) {
  uint8_t buf[BCH_MAX_PARITY_BYTES] = {};
  memcpy(buf, bytes, nbytes);
  for (int w = 0; w < nwords; ++w) words[w] = load_be64(buf + 8 * w);
}

void words_to_bytes(const uint64_t* words, int nwords, uint8_t* bytes, int nbytes) {
  uint8_t buf[BCH_MAX_PARITY_BYTES];
  for (int w = 0; w < nwords; ++w) store_be64(buf + 8 * w, words[w]);
  memcpy(bytes, buf, nbytes);
}

// K bytes (1, 2 or 4) in one step: the top 8K bits of the register meet
// them, the register moves up by 8K bits, and slices 8-K .. 7 give
// T(v << (64 - 8K)).
template <int W, int K>
__attribute__((always_inline)) inline void tail_step(uint64_t* a, const uint8_t* data,
                                                     const uint64_t* slices) {
  uint64_t d = 0;
  for (int k = 0; k < K; ++k) d = (d << 8) | data[k];
  uint64_t v = (a[0] >> (64 - 8 * K)) ^ d;
  for (int w = 0; w + 1 < W; ++w) a[w] = (a[w] << (8 * K)) | (a[w + 1] >> (64 - 8 * K));
  a[W - 1] <<= 8 * K;
  for (int s = 0; s < K; ++s) {
    const uint64_t* row =
        slices + (size_t(8 - K + s) * 256 + ((v >> (8 * (K - 1 - s))) & 0xFF)) * W;
    for (int w = 0; w < W; ++w) a[w] ^= row[w];
  }
}

// The sliced loop over L strings side by side (their chains of dependent
// look-ups overlap), each into a register of its own; one body, compiled
// for the baseline and, where the processor has it, with AVX2 (the row XORs
// become vector operations). Register l is left at reg + l * W.
template <int W, int L>
__attribute__((always_inline)) inline void parity_body(const uint64_t* slices,
                                                       const uint8_t* const* data, size_t len,
                                                       uint64_t* reg) {
  uint64_t a[L][W] = {};
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    for (int l = 0; l < L; ++l) {
      uint64_t v = a[l][0] ^ load_be64(data[l] + i);
      for (int w = 0; w + 1 < W; ++w) a[l][w] = a[l][w + 1];
      a[l][W - 1] = 0;
      for (int s = 0; s < 8; ++s) {
        const uint64_t* row = slices + (size_t(s) * 256 + ((v >> (56 - 8 * s)) & 0xFF)) * W;
        for (int w = 0; w < W; ++w) a[l][w] ^= row[w];
      }
    }
  }
  // The last 0 to 7 bytes in steps of 4, 2 and 1 (slices 4..7, 6..7, 7).
  if (len - i >= 4) {
    for (int l = 0; l < L; ++l) tail_step<W, 4>(a[l], data[l] + i, slices);
    i += 4;
  }
  if (len - i >= 2) {
    for (int l = 0; l < L; ++l) tail_step<W, 2>(a[l], data[l] + i, slices);
    i += 2;
  }
  if (len - i >= 1)
    for (int l = 0; l < L; ++l) tail_step<W, 1>(a[l], data[l] + i, slices);
  memcpy(reg, a, sizeof a);
}

template <int W>
void parity_words_w(const uint64_t* slices, const uint8_t* data, size_t len, uint64_t* reg) {
  parity_body<W, 1>(slices, &data, len, reg);
}

using ParityFn = void (*)(const uint64_t*, const uint8_t*, size_t, uint64_t*);
using ParityTable = std::array<ParityFn, BCH_MAX_PARITY_WORDS + 1>;

constexpr ParityTable PARITY_PORTABLE = {nullptr,           parity_words_w<1>,  parity_words_w<2>,
                                         parity_words_w<3>, parity_words_w<4>,  parity_words_w<5>,
                                         parity_words_w<6>, parity_words_w<7>,  parity_words_w<8>,
                                         parity_words_w<9>, parity_words_w<10>, parity_words_w<11>};

// Several strings at once, for the buffer drivers' groups of codewords
// (baseline code: at these widths two or four chains side by side gain
// more than vector XORs).
template <int W, int L>
void parity_lanes_w(const uint64_t* slices, const uint8_t* const* data, size_t len,
                    uint64_t* regs) {
  parity_body<W, L>(slices, data, len, regs);
}

using LanesFn = void (*)(const uint64_t*, const uint8_t* const*, size_t, uint64_t*);
template <int L>
constexpr std::array<LanesFn, BCH_MAX_PARITY_WORDS + 1> PARITY_LANES = {
    nullptr,           parity_lanes_w<1, L>,  parity_lanes_w<2, L>, parity_lanes_w<3, L>,
    parity_lanes_w<4, L>, parity_lanes_w<5, L>,  parity_lanes_w<6, L>, parity_lanes_w<7, L>,
    parity_lanes_w<8, L>, parity_lanes_w<9, L>, parity_lanes_w<10, L>, parity_lanes_w<11, L>};

#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
template <int W>
__attribute__((target("avx2"))) void parity_words_avx2(const uint64_t* slices, const uint8_t* data,
                                                       size_t len, uint64_t* reg) {
  parity_body<W, 1>(slices, &data, len, reg);
}

constexpr ParityTable PARITY_AVX2 = {nullptr,
                                     parity_words_avx2<1>,
                                     parity_words_avx2<2>,
                                     parity_words_avx2<3>,
                                     parity_words_avx2<4>,
                                     parity_words_avx2<5>,
                                     parity_words_avx2<6>,
                                     parity_words_avx2<7>,
                                     parity_words_avx2<8>,
                                     parity_words_avx2<9>,
                                     parity_words_avx2<10>,
                                     parity_words_avx2<11>};

// What the processor runs: measured per width on full-length words, the
// AVX2 loop wins from five words on; below that the row XORs are too few
// for vectors and the baseline loop is as fast or faster (at one and four
// words clearly so).
constexpr ParityTable PARITY_CHOSEN = {nullptr,
                                       parity_words_w<1>,
                                       parity_words_w<2>,
                                       parity_words_w<3>,
                                       parity_words_w<4>,
                                       parity_words_avx2<5>,
                                       parity_words_avx2<6>,
                                       parity_words_avx2<7>,
                                       parity_words_avx2<8>,
                                       parity_words_avx2<9>,
                                       parity_words_avx2<10>,
                                       parity_words_avx2<11>};

// Carry-less folding for long data. The data is read in chunks of S words,
// S = 2P >= words + 1, held in P 128-bit registers (register j holds the
// coefficients of x^(128 j) .. x^(128 j + 127) of the chunk read as a
// polynomial, its first byte the highest). The state X, S words, stays
// congruent modulo g to the data read so far: the next chunk C gives
//   X x^(64 S) + C = sum_k x_k x^(64 (S + k)) + C = sum_k x_k K_k + C (mod g),
// where x_k is word k of X and K_k = x^(64 (S + k)) mod g has fewer than
// r <= 64 words bits, so each product x_k K_k has fewer than 64 (words + 1)
// bits and the sum fits the S words again. The products of one chunk are
// independent of each other, so they overlap in the multiplier, and the
// only chain from chunk to chunk is one product and a few XORs deep. What
// is left, X and then the last bytes of the data that fill no chunk, is fed
// through the tables: (X x^(8 tail) + tail) x^r = data x^r (mod g).
template <int W>
constexpr int FOLD_XMMS = (W + 2) / 2;  // P = ceil((W + 1) / 2)

// A chunk of 16 P bytes into P registers, highest coefficients last.
template <int P>
__attribute__((target("ssse3"), always_inline)) inline void load_chunk(const uint8_t* p,
                                                                       __m128i reverse,
                                                                       __m128i* c) {
  for (int j = 0; j < P; ++j)
    c[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (P - 1 - j))),
                            reverse);
}

// The next state: the chunk at p plus the products of the last one, acc[w]
// (128 bits at word offset w).
template <int P, int W>
__attribute__((target("ssse3"), always_inline)) inline void next_state(const uint8_t* p,
                                                                       __m128i reverse,
                                                                       const __m128i* acc,
                                                                       __m128i* x) {
  load_chunk<P>(p, reverse, x);
  for (int w = 0; w < W; ++w) {
    if (w % 2 == 0) {
      x[w / 2] = _mm_xor_si128(x[w / 2], acc[w]);
    } else {
      x[w / 2] = _mm_xor_si128(x[w / 2], _mm_slli_si128(acc[w], 8));
      x[w / 2 + 1] = _mm_xor_si128(x[w / 2 + 1], _mm_srli_si128(acc[w], 8));
    }
  }
}

// The register from the state x and the tail bytes that fill no chunk,
// through the tables.
template <int P>
__attribute__((target("ssse3"), always_inline)) inline void finish_fold(
    const BchSharedEncoder* enc, ParityFn tables, const __m128i* x, const uint8_t* tail_data,
    size_t tail, __m128i reverse, uint64_t* reg) {
  constexpr size_t CHUNK_BYTES = 16 * P;
  uint8_t rest[2 * CHUNK_BYTES];
  for (int j = 0; j < P; ++j)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest + 16 * (P - 1 - j)),
                     _mm_shuffle_epi8(x[j], reverse));
  if (tail) memcpy(rest + CHUNK_BYTES, tail_data, tail);
  tables(enc->slices, rest, CHUNK_BYTES + tail, reg);
}

template <int W>
__attribute__((target("pclmul,ssse3"))) void parity_fold(const BchSharedEncoder* enc,
                                                         ParityFn tables, const uint8_t* data,
                                                         size_t len, uint64_t* reg) {
  constexpr int P = FOLD_XMMS<W>;
  constexpr size_t CHUNK_BYTES = 16 * P;
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i key[P][W];
  for (int j = 0; j < P; ++j)
    for (int w = 0; w < W; ++w)
      key[j][w] =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(enc->fold_keys + 2 * (j * W + w)));
  __m128i x[P];
  load_chunk<P>(data, reverse, x);
  size_t i = CHUNK_BYTES;
  for (; i + CHUNK_BYTES <= len; i += CHUNK_BYTES) {
    // Product x_k K_k, word w of K_k: 128 bits at word offset w.
    __m128i acc[W];
    for (int w = 0; w < W; ++w) {
      acc[w] = _mm_setzero_si128();
      for (int j = 0; j < P; ++j)
        acc[w] = _mm_xor_si128(acc[w], _mm_xor_si128(_mm_clmulepi64_si128(x[j], key[j][w], 0x00),
                                                     _mm_clmulepi64_si128(x[j], key[j][w], 0x11)));
    }
    next_state<P, W>(data + i, reverse, acc, x);
  }
  finish_fold<P>(enc, tables, x, data + i, len - i, reverse, reg);
}

// The same fold with 256-bit carry-less multiplication (two products per
// instruction): registers 2J and 2J+1 of the state meet their keys side by
// side, and the two halves of each sum are added at the end of the chunk.
template <int W>
__attribute__((target("vpclmulqdq,avx2,pclmul,ssse3"))) void parity_fold_wide(
    const BchSharedEncoder* enc, ParityFn tables, const uint8_t* data, size_t len, uint64_t* reg) {
  constexpr int P = FOLD_XMMS<W>;
  constexpr int Q = P / 2;  // register pairs; an odd P leaves the last alone
  constexpr size_t CHUNK_BYTES = 16 * P;
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256i key2[Q > 0 ? Q : 1][W];
  __m128i key1[W];
  for (int w = 0; w < W; ++w) {
    for (int q = 0; q < Q; ++q)
      key2[q][w] = _mm256_loadu2_m128i(
          reinterpret_cast<const __m128i*>(enc->fold_keys + 2 * ((2 * q + 1) * W + w)),
          reinterpret_cast<const __m128i*>(enc->fold_keys + 2 * (2 * q * W + w)));
    key1[w] =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(enc->fold_keys + 2 * ((P - 1) * W + w)));
  }
  __m128i x[P];
  load_chunk<P>(data, reverse, x);
  size_t i = CHUNK_BYTES;
  for (; i + CHUNK_BYTES <= len; i += CHUNK_BYTES) {
    __m256i pair[Q > 0 ? Q : 1];
    for (int q = 0; q < Q; ++q) pair[q] = _mm256_set_m128i(x[2 * q + 1], x[2 * q]);
    __m128i acc[W];
    for (int w = 0; w < W; ++w) {
      __m256i wide = _mm256_setzero_si256();
      for (int q = 0; q < Q; ++q)
        wide = _mm256_xor_si256(
            wide, _mm256_xor_si256(_mm256_clmulepi64_epi128(pair[q], key2[q][w], 0x00),
                                   _mm256_clmulepi64_epi128(pair[q], key2[q][w], 0x11)));
      acc[w] = _mm_xor_si128(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
      if (P % 2 == 1)
        acc[w] =
            _mm_xor_si128(acc[w], _mm_xor_si128(_mm_clmulepi64_si128(x[P - 1], key1[w], 0x00),
                                                _mm_clmulepi64_si128(x[P - 1], key1[w], 0x11)));
    }
    next_state<P, W>(data + i, reverse, acc, x);
  }
  finish_fold<P>(enc, tables, x, data + i, len - i, reverse, reg);
}

using FoldFn = void (*)(const BchSharedEncoder*, ParityFn, const uint8_t*, size_t, uint64_t*);
using FoldTable = std::array<FoldFn, BCH_MAX_PARITY_WORDS + 1>;

constexpr FoldTable FOLD = {nullptr,        parity_fold<1>, parity_fold<2>,  parity_fold<3>,
                             parity_fold<4>, parity_fold<5>, parity_fold<6>,  parity_fold<7>,
                             parity_fold<8>, parity_fold<9>, parity_fold<10>, parity_fold<11>};

constexpr FoldTable FOLD_WIDE = {nullptr,
                                 parity_fold_wide<1>,
                                 parity_fold_wide<2>,
                                 parity_fold_wide<3>,
                                 parity_fold_wide<4>,
                                 parity_fold_wide<5>,
                                 parity_fold_wide<6>,
                                 parity_fold_wide<7>,
                                 parity_fold_wide<8>,
                                 parity_fold_wide<9>,
                                 parity_fold_wide<10>,
                                 parity_fold_wide<11>};

// Folding pays from two chunks on: the tables then see one chunk and the
// tail instead of the whole data.
size_t fold_min_bytes(int words) {
  return 2 * 16 * size_t((words + 2) / 2);
}

__attribute__((target("avx2"))) void copy_avx2(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    __m256i v[4];
    for (int k = 0; k < 4; ++k)
      v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32 * k));
    for (int k = 0; k < 4; ++k)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32 * k), v[k]);
  }
  for (; i + 32 <= n; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  if (i < n) memcpy(dst + i, src + i, n - i);
}

// The processor's forms: carry-less folding wants PCLMULQDQ and SSSE3 (the
// byte reversal), its 256-bit form VPCLMULQDQ and AVX2 on top.
bool have_clmul() {
  const CpuFeatures& cpu = cpu_features();
  return cpu.pclmul && cpu.ssse3;
}

bool have_avx2() {
  return cpu_features().avx2;
}

bool have_vpclmul() {
  return have_clmul() && have_avx2() && cpu_features().vpclmulqdq;
}

const ParityTable& parity_table() {
  return have_avx2() ? PARITY_CHOSEN : PARITY_PORTABLE;
}
#else
const ParityTable& parity_table() {
  return PARITY_PORTABLE;
}
#endif

// Slice 7 from the byte encoder's table; slice s from slice s + 1 by one
// more zero byte fed in.
BchSharedEncoder* build_encoder(const BchCode* code) {
  BchEncoder* base = bch_encoder_new(code);
  if (base == nullptr) return nullptr;
  auto* enc = static_cast<BchSharedEncoder*>(calloc(1, sizeof(BchSharedEncoder)));
  if (enc == nullptr) {
    bch_encoder_free(base);
    return nullptr;
  }
  enc->bytes = base;
  int words = (code->parity_bits + 63) / 64;
  auto* slices = static_cast<uint64_t*>(malloc(sizeof(uint64_t) * 8 * 256 * size_t(words)));
  if (slices == nullptr) {
    bch_shared_encoder_free(enc);
    return nullptr;
  }
  enc->code = code;
  enc->parity_bits = code->parity_bits;
  enc->parity_bytes = base->parity_bytes;
  enc->words = words;
  int tail = code->parity_bits % 8;
  enc->last_mask = tail == 0 ? 0xFF : uint8_t(0xFF00u >> tail);
  enc->slices = slices;
  uint64_t* slice7 = slices + 7 * 256 * size_t(words);
  for (int v = 0; v < 256; ++v)
    bytes_to_words(base->table + v * base->parity_bytes, base->parity_bytes, slice7 + v * words,
                   words);
  // K_k = x^(64 (S + k)) mod g: feeding a 1 leaves x^r mod g in the
  // register, and each zero fed after it multiplies by x.
  {
    uint8_t reg[BCH_GENERATOR_REGISTER_BYTES] = {};
    const int S = 2 * ((words + 2) / 2);
    bch_lfsr_bit(reg, 1, base->generator, base->parity_bytes);
    for (int i = code->parity_bits; i < 64 * S; ++i)
      bch_lfsr_bit(reg, 0, base->generator, base->parity_bytes);
    for (int k = 0; k < S; ++k) {
      if (k > 0)
        for (int i = 0; i < 64; ++i) bch_lfsr_bit(reg, 0, base->generator, base->parity_bytes);
      // Register bit p is the coefficient of x^(r-1-p).
      for (int i = 0; i < code->parity_bits; ++i) {
        int p = code->parity_bits - 1 - i;
        if ((reg[p / 8] >> (7 - p % 8)) & 1)
          enc->fold_keys[2 * ((k / 2) * words + i / 64) + k % 2] |= uint64_t{1} << (i % 64);
      }
    }
  }
  for (int s = 6; s >= 0; --s) {
    for (int v = 0; v < 256; ++v) {
      uint64_t a[BCH_MAX_PARITY_WORDS];
      memcpy(a, slices + (size_t(s + 1) * 256 + v) * words, sizeof(uint64_t) * words);
      // Feed one zero byte: (A << 8) ^ slice7[top byte].
      uint64_t top = a[0] >> 56;
      for (int w = 0; w + 1 < words; ++w) a[w] = (a[w] << 8) | (a[w + 1] >> 56);
      a[words - 1] <<= 8;
      for (int w = 0; w < words; ++w) a[w] ^= slice7[top * words + w];
      memcpy(slices + (size_t(s) * 256 + v) * words, a, sizeof(uint64_t) * words);
    }
  }
  return enc;
}

// The image of y -> y^2 + y over the basis alpha^0 .. alpha^(m-1), reduced
// to one vector per highest bit, each with a preimage.
void build_quadratic_basis(BchSharedField* sf) {
  const GaloisField& f = sf->field;
  memset(sf->quad_image, 0, sizeof sf->quad_image);
  memset(sf->quad_preimage, 0, sizeof sf->quad_preimage);
  for (int i = 0; i < f.m; ++i) {
    uint32_t y = f.exp[i];
    uint32_t v = gf_square_tab(y, f) ^ y;
    for (int b = f.m - 1; b >= 0 && v != 0; --b) {
      if (!((v >> b) & 1)) continue;
      if (sf->quad_image[b] == 0) {
        sf->quad_image[b] = v;
        sf->quad_preimage[b] = y;
        v = 0;
        break;
      }
      v ^= sf->quad_image[b];
      y ^= sf->quad_preimage[b];
    }
  }
}

// M_j, its reduction constants and the evaluation tables for odd j < 64.
constexpr int SYNDROME_EVAL_BYTES = 3;  // degree of M_j at most m <= 22 < 24
constexpr size_t SYNDROME_EVAL_SIZE = 32 * SYNDROME_EVAL_BYTES * 256;

void build_syndrome_keys(BchSharedField* sf) {
  const GaloisField& f = sf->field;
  for (int i = 0; i < 32; ++i) {
    BchSharedField::SyndromeKeys& key = sf->syndrome_keys[i];
    const uint32_t j = 2 * uint32_t(i) + 1;
    // M_j = product of (x + alpha^c) over the conjugates c = j 2^e mod n;
    // its coefficients lie in GF(2).
    uint32_t c[BCH_MAX_M + 2] = {1};
    int deg = 0;
    uint32_t e = j % f.n;
    do {
      c[deg + 1] = 0;
      for (int k = deg + 1; k >= 1; --k) c[k] = c[k - 1] ^ gf_mul_tab(c[k], f.exp[e], f);
      c[0] = gf_mul_tab(c[0], f.exp[e], f);
      ++deg;
      e = 2 * e % f.n;
    } while (e != j % f.n);
    key.poly = 0;
    for (int k = 0; k <= deg; ++k) key.poly |= uint64_t(c[k] & 1) << k;
    key.deg = uint64_t(deg);
    // x^(64 k) mod M_j, one factor x at a time.
    uint64_t v = 1;
    for (int k = 0; k < BCH_FOLD_CHUNK_WORDS; ++k) {
      key.word_key[k] = v;
      for (int b = 0; b < 64; ++b) {
        v <<= 1;
        if ((v >> deg) & 1) v ^= key.poly;
      }
    }
    // floor(x^64 / M_j) by long division.
    unsigned __int128 rem = static_cast<unsigned __int128>(1) << 64;
    key.mu = 0;
    for (int b = 64 - deg; b >= 0; --b) {
      if ((rem >> (b + deg)) & 1) {
        rem ^= static_cast<unsigned __int128>(key.poly) << b;
        key.mu |= uint64_t{1} << b;
      }
    }
    // Values at alpha^j of the polynomials below degree deg, by bytes.
    uint32_t* eval = sf->syndrome_eval + size_t(i) * SYNDROME_EVAL_BYTES * 256;
    for (int byte = 0; byte < SYNDROME_EVAL_BYTES; ++byte) {
      uint32_t* row = eval + byte * 256;
      row[0] = 0;
      for (uint32_t value = 1; value < 256; ++value) {
        uint32_t bit = uint32_t(8 * byte + __builtin_ctz(value));
        row[value] = row[value & (value - 1)] ^ gf_exp_mod(uint64_t(bit) * j, f);
      }
    }
  }
}

BchSharedField* build_field(int m) {
  auto* sf = static_cast<BchSharedField*>(calloc(1, sizeof(BchSharedField)));
  if (sf == nullptr) return nullptr;
  size_t size = size_t{1} << m;
  sf->exp_table = static_cast<uint32_t*>(malloc(size * sizeof(uint32_t)));
  sf->log_table = static_cast<uint32_t*>(malloc(size * sizeof(uint32_t)));
  sf->syndrome_eval = static_cast<uint32_t*>(malloc(SYNDROME_EVAL_SIZE * sizeof(uint32_t)));
  if (sf->exp_table == nullptr || sf->log_table == nullptr || sf->syndrome_eval == nullptr) {
    bch_shared_field_free(sf);
    return nullptr;
  }
  uint32_t n = static_cast<uint32_t>(size - 1);
  uint32_t poly = BCH_PRIMITIVE_POLYS[m];
  gf_fill_tables(m, sf->exp_table, sf->log_table);
  sf->field = GaloisField{m, n, poly, m > 16 ? 1u : 0u, sf->exp_table, sf->log_table};
  build_quadratic_basis(sf);
  build_syndrome_keys(sf);
  return sf;
}

// Double-checked publication: readers see either null or a finished record.
template <typename T, typename Build>
T* get_or_build(std::atomic<T*>& slot, Build build) {
  T* p = slot.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  std::lock_guard<std::mutex> lock(g_slots.build_mutex);
  p = slot.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = build();
    if (p != nullptr) slot.store(p, std::memory_order_release);
  }
  return p;
}

}  // namespace

const BchSharedEncoder* bch_shared_encoder(const BchCode* code) {
  if (code == nullptr || code->id < 1 || code->id > BCH_CODE_COUNT) return nullptr;
  return get_or_build(g_slots.encoders[code->id - 1], [code] { return build_encoder(code); });
}

const BchSharedField* bch_shared_field(int m) {
  if (m < BCH_MIN_M || m > BCH_MAX_M) return nullptr;
  return get_or_build(g_slots.fields[m], [m] { return build_field(m); });
}

BchSharedSlots& bch_shared_slots() {
  return g_slots;
}

void bch_shared_encoder_free(BchSharedEncoder* encoder) {
  if (encoder == nullptr) return;
  bch_encoder_free(encoder->bytes);
  free(encoder->slices);
  free(encoder);
}

void bch_shared_field_free(BchSharedField* field) {
  if (field == nullptr) return;
  free(field->exp_table);
  free(field->log_table);
  free(field->syndrome_eval);
  free(field);
}

void bch_parity_words(const BchSharedEncoder* encoder, const uint8_t* data, size_t data_len,
                      uint64_t* reg) {
  const ParityTable& tables = parity_table();
#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
  if (bch_parity_folds(encoder, data_len)) {
    // 256-bit products win from four words on (measured); at two and
    // three the 128-bit form's shorter chain from chunk to chunk does.
    const FoldTable& fold = have_vpclmul() && encoder->words >= 4 ? FOLD_WIDE : FOLD;
    fold[encoder->words](encoder, tables[encoder->words], data, data_len, reg);
    return;
  }
#endif
  tables[encoder->words](encoder->slices, data, data_len, reg);
}

bool bch_parity_folds(const BchSharedEncoder* encoder, size_t data_len) {
#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
  return have_clmul() && data_len >= fold_min_bytes(encoder->words);
#else
  (void)encoder;
  (void)data_len;
  return false;
#endif
}

bool bch_parity_words_form(const BchSharedEncoder* encoder, int form, const uint8_t* data,
                           size_t data_len, uint64_t* reg) {
  const int w = encoder->words;
  if (form == 0) {
    PARITY_PORTABLE[w](encoder->slices, data, data_len, reg);
    return true;
  }
#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
  if (form == 1 && have_avx2()) {
    PARITY_AVX2[w](encoder->slices, data, data_len, reg);
    return true;
  }
  if (data_len < fold_min_bytes(w)) return false;
  if ((form == 2 && have_clmul()) || (form == 3 && have_vpclmul())) {
    (form == 2 ? FOLD : FOLD_WIDE)[w](encoder, parity_table()[w], data, data_len, reg);
    return true;
  }
#endif
  return false;
}

void bch_copy_data(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
  // Slow placements seen: dst - src = 8 to 24 modulo 4096; the loop is
  // kept to the window around them, and to sizes the cache holds.
  const uintptr_t d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  if (n >= 256 && n <= (size_t{1} << 20) && ((d - s) & 4095) < 64 && (d >= s + n || s >= d + n)) {
    if (have_avx2()) {
      copy_avx2(dst, src, n);
      return;
    }
  }
#endif
  if (n) memmove(dst, src, n);
}

void bch_parity_words_portable(const BchSharedEncoder* encoder, const uint8_t* data,
                               size_t data_len, uint64_t* reg) {
  PARITY_PORTABLE[encoder->words](encoder->slices, data, data_len, reg);
}

void bch_parity_words_lanes(const BchSharedEncoder* encoder, const uint8_t* const* data,
                            int lanes, size_t data_len, uint64_t* regs) {
  const int w = encoder->words;
  if (lanes == 4) return PARITY_LANES<4>[w](encoder->slices, data, data_len, regs);
  if (lanes == 2) return PARITY_LANES<2>[w](encoder->slices, data, data_len, regs);
  PARITY_LANES<1>[w](encoder->slices, data, data_len, regs);
}

void bch_register_bytes(const uint64_t* words, int nwords, uint8_t* bytes, int nbytes) {
  words_to_bytes(words, nwords, bytes, nbytes);
}

void bch_parity_fast(const BchSharedEncoder* encoder, const uint8_t* data, size_t data_len,
                     uint8_t* out) {
  uint64_t reg[BCH_MAX_PARITY_WORDS];
  bch_parity_words(encoder, data, data_len, reg);
  words_to_bytes(reg, encoder->words, out, encoder->parity_bytes);
}

int bch_residue(const BchSharedEncoder* encoder, const uint8_t* data, size_t data_len,
                const uint8_t* parity, uint8_t* out) {
  uint64_t reg[BCH_MAX_PARITY_WORDS];
  bch_parity_words(encoder, data, data_len, reg);
  // The register against the stored bytes, eight at a time while whole
  // words remain before the last byte, then byte by byte.
  const int pb = encoder->parity_bytes;
  uint64_t any = 0;
  int i = 0;
  for (; i + 8 < pb; i += 8) {
    const uint64_t v = reg[i / 8] ^ load_be64(parity + i);
    store_be64(out + i, v);
    any |= v;
  }
  for (; i + 1 < pb; ++i) {
    out[i] = uint8_t(reg[i / 8] >> (56 - 8 * (i % 8))) ^ parity[i];
    any |= out[i];
  }
  // The padding below the last code bit is not part of the word.
  const uint8_t last = uint8_t(reg[i / 8] >> (56 - 8 * (i % 8)));
  out[i] = uint8_t((last ^ parity[i]) & encoder->last_mask);
  any |= out[i];
  return any != 0;
}

namespace {

// The odd syndromes by the residue's set bits: each adds alpha^(i j) to S_j.
void odd_syndromes_portable(const uint8_t* residue, int parity_bits, int t,
                            const BchSharedField* sf, uint32_t* odd) {
  const GaloisField& f = sf->field;
  const uint32_t n = f.n;
  for (int k = 0; k < t; ++k) odd[k] = 0;
  for (int byte = 0; byte < (parity_bits + 7) / 8; ++byte) {
    for (uint32_t bits = residue[byte]; bits != 0; bits &= bits - 1) {
      int p = byte * 8 + 7 - __builtin_ctz(bits);
      // Bit p of the left-aligned residue is the coefficient of x^(r-1-p).
      // i < r and 2i < 2r < n (r is at most n / 8): no reduction needed.
      uint32_t i = static_cast<uint32_t>(parity_bits - 1 - p);
      uint32_t e = i, step = 2 * i;
      for (int k = 0; k < t; ++k) {
        odd[k] ^= f.exp[e];
        e += step;
        if (e >= n) e -= n;
      }
    }
  }
}

#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
// The odd syndromes by reduction: R mod M_j is sum_k w_k (x^(64 k) mod
// M_j) over the residue's words w_k, fewer than 64 + deg bits; its top word
// is folded down by x^64 mod M_j, and the last 64-bit polynomial A is
// reduced by Barrett's quotient floor(floor(A / x^d) floor(x^64 / M_j) /
// x^(64 - d)), exact for polynomials. The remainder is evaluated by bytes.
__attribute__((target("pclmul,sse4.1"))) void odd_syndromes_clmul(const uint8_t* residue,
                                                                  int parity_bits, int t,
                                                                  const BchSharedField* sf,
                                                                  uint32_t* odd) {
  const int nbytes = (parity_bits + 7) / 8;
  const int nw = (parity_bits + 63) / 64;
  // The residue as a polynomial, word k holding x^(64 k) .. x^(64 k + 63).
  uint64_t reg[BCH_MAX_PARITY_WORDS + 1] = {};
  bytes_to_words(residue, nbytes, reg + 1, nw);
  const int s = 64 * nw - parity_bits;
  uint64_t w[BCH_MAX_PARITY_WORDS + 1] = {};
  for (int k = 0; k < nw; ++k) {
    const uint64_t low = reg[nw - k], high = reg[nw - k - 1];
    w[k] = s == 0 ? low : (low >> s) | (high << (64 - s));
  }
  for (int i = 0; i < t; ++i) {
    const BchSharedField::SyndromeKeys& key = sf->syndrome_keys[i];
    __m128i acc = _mm_setzero_si128();
    int k = 0;
    for (; k + 1 < nw; k += 2) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.word_key + k));
      acc = _mm_xor_si128(
          acc, _mm_xor_si128(_mm_clmulepi64_si128(x, c, 0x00), _mm_clmulepi64_si128(x, c, 0x11)));
    }
    if (k < nw)
      acc = _mm_xor_si128(acc,
                          _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(w[k])),
                                               _mm_cvtsi64_si128(int64_t(key.word_key[k])), 0x00));
    const int d = int(key.deg);
    const __m128i top = _mm_srli_si128(acc, 8);  // fewer than d bits
    const __m128i kx64 = _mm_cvtsi64_si128(int64_t(key.word_key[1]));
    const uint64_t a = uint64_t(_mm_cvtsi128_si64(acc)) ^
                       uint64_t(_mm_cvtsi128_si64(_mm_clmulepi64_si128(top, kx64, 0x00)));
    const __m128i prod = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(a >> d)),
                                              _mm_cvtsi64_si128(int64_t(key.mu)), 0x00);
    const uint64_t q = (uint64_t(_mm_cvtsi128_si64(prod)) >> (64 - d)) |
                       (uint64_t(_mm_extract_epi64(prod, 1)) << d);
    const uint64_t qm = uint64_t(_mm_cvtsi128_si64(_mm_clmulepi64_si128(
        _mm_cvtsi64_si128(int64_t(q)), _mm_cvtsi64_si128(int64_t(key.poly)), 0x00)));
    const uint32_t rem = uint32_t((a ^ qm) & ((uint64_t{1} << d) - 1));
    const uint32_t* eval = sf->syndrome_eval + size_t(i) * SYNDROME_EVAL_BYTES * 256;
    odd[i] = eval[rem & 0xFF] ^ eval[256 + ((rem >> 8) & 0xFF)] ^ eval[512 + (rem >> 16)];
  }
}
#endif

}  // namespace

void bch_syndromes_of_residue(const uint8_t* residue, int parity_bits, int t,
                              const BchSharedField* sf, uint32_t* syndromes) {
  uint32_t odd[32];  // S_1, S_3, ..., S_(2t-1)
#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
  if (have_clmul())
    odd_syndromes_clmul(residue, parity_bits, t, sf, odd);
  else
    odd_syndromes_portable(residue, parity_bits, t, sf, odd);
#else
  odd_syndromes_portable(residue, parity_bits, t, sf, odd);
#endif
  for (int k = 0; k < t; ++k) syndromes[2 * k] = odd[k];
  for (int j = 2; j <= 2 * t; j += 2)
    syndromes[j - 1] = gf_square_tab(syndromes[j / 2 - 1], sf->field);
}

}  // namespace dunor::detail
