// Byte buffer, little-endian helpers and the two table-driven CRCs.
//
// Both CRCs are the catalogue variants (Williams, "A Painless Guide to CRC
// Error Detection Algorithms"; Cook's CRC catalogue): CRC-32/ISO-HDLC and
// CRC-16/IBM-3740. Each has two forms:
//
// - the byte-wise form, one table lookup per byte, which defines the result;
// - slicing-by-8 (Kounavis and Berry, Intel 2005), the form the compute
//   functions use: eight tables, where table k gives the effect of a byte
//   followed by k zero bytes, so that eight input bytes cost eight
//   independent lookups and one register update instead of eight dependent
//   ones. CRCs are linear, so XOR-ing the register into the leading bytes of
//   the block and combining the eight lookups gives exactly the byte-wise
//   register. It is plain C++ on bytes, the same on every host and byte
//   order, so it is also the portable form.
//
// CRC-32 has a third form for long inputs where the processor has
// carry-less multiplication (PCLMULQDQ, checked once at run time; the
// portable build leaves it out): the input, its first four bytes XOR-ed with
// the initial register, is folded 128 bits at a time, four blocks side by
// side. In the reflected bit order a 16-byte block B stands for a polynomial
// of degree below 128, its low 64-bit half A the high powers and its high
// half H the low ones, and B x^T = A x^(T+64) + H x^T (mod P); with the
// constants x^(T+63) mod P and x^(T-1) mod P (one power lower, since a
// carry-less product of two reflected 64-bit values comes out one place
// short) each half's product lands as a reflected 128-bit block. What is
// left, 16 to 31 bytes, goes through the tables from a zero register: it is
// congruent to the whole input modulo P, so its CRC is the input's. The x86
// CRC instruction computes CRC-32C, another polynomial, and is not used.
#include "archive/checksum.h"

#include <cstdlib>
#include <cstring>

#include "support/cpu.h"
#include "support/support.h"

#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
#include <immintrin.h>
#endif

namespace dunor {

namespace {

// Slice k of each CRC: the register contribution of byte i followed by k zero
// bytes. Slice 0 is the byte-wise table. Built by the compiler, so nothing
// is ever written at run time and any number of threads may read them.
using Crc32Slices = std::array<std::array<uint32_t, 256>, 8>;
using Crc16Slices = std::array<std::array<uint16_t, 256>, 8>;

constexpr Crc32Slices crc32_make_slices() {
  Crc32Slices t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    t[0][i] = r;
  }
  for (int k = 1; k < 8; ++k)
    for (int i = 0; i < 256; ++i) {
      uint32_t prev = t[k - 1][i];
      t[k][i] = (prev >> 8) ^ t[0][prev & 0xFF];
    }
  return t;
}

constexpr Crc16Slices crc16_make_slices() {
  Crc16Slices t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 8;
    for (int k = 0; k < 8; ++k) r = (r & 0x8000) ? ((r << 1) ^ 0x1021) & 0xFFFF : (r << 1) & 0xFFFF;
    t[0][i] = static_cast<uint16_t>(r);
  }
  for (int k = 1; k < 8; ++k)
    for (int i = 0; i < 256; ++i) {
      uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  return t;
}

constexpr Crc32Slices crc32_slices = crc32_make_slices();
constexpr Crc16Slices crc16_slices = crc16_make_slices();

}  // namespace

constinit const std::array<uint32_t, 256> CRC32_TABLE = crc32_slices[0];
constinit const std::array<uint16_t, 256> CRC16_TABLE = crc16_slices[0];

namespace {

constexpr uint64_t FIRST_BLOCK = 4096;

}  // namespace

void byte_buffer_init(ByteBuffer* buf) {
  buf->data = nullptr;
  buf->length = 0;
  buf->capacity = 0;
}

void byte_buffer_free(ByteBuffer* buf) {
  free(buf->data);
  byte_buffer_init(buf);
}

void byte_buffer_append(ByteBuffer* buf, const void* src, uint64_t count) {
  uint64_t need = buf->length + count;
  // A sum or a capacity past 2^64 can never be allocated: treat it as the
  // exhaustion it is rather than let it wrap into a small block.
  if (need < buf->length) out_of_memory();
  if (buf->capacity < need) {
    uint64_t cap = buf->capacity ? buf->capacity : FIRST_BLOCK;
    while (cap < need) {
      if (cap > UINT64_MAX / 2) out_of_memory();
      cap *= 2;
    }
    if (cap > SIZE_MAX) out_of_memory();
    buf->data = static_cast<uint8_t*>(xrealloc(buf->data, static_cast<size_t>(cap)));
    buf->capacity = cap;
  }
  if (count) memcpy(buf->data + buf->length, src, static_cast<size_t>(count));
  buf->length = need;
}

void put_le16(uint8_t* dst, uint16_t value) {
  dst[0] = static_cast<uint8_t>(value);
  dst[1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(uint8_t* dst, uint32_t value) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_le64(uint8_t* dst, uint64_t value) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t get_le16(const uint8_t* src) {
  return static_cast<uint16_t>(src[0] | (src[1] << 8));
}

uint32_t get_le32(const uint8_t* src) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}

uint64_t get_le64(const uint8_t* src) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}

// The tables are complete before the program starts: building them is
// nothing left to do.
void crc32_build_table() {}

void crc16_build_table() {}

namespace {

// The slicing-by-8 loop from register r (reflected, no final inversion).
uint32_t crc32_slices_update(uint32_t r, const uint8_t* p, size_t length) {
  const auto& T = crc32_slices;
  // Reflected: the register's low byte meets the first input byte.
  for (; length >= 8; p += 8, length -= 8) {
    uint32_t x = r ^ get_le32(p);
    r = T[7][x & 0xFF] ^ T[6][(x >> 8) & 0xFF] ^ T[5][(x >> 16) & 0xFF] ^ T[4][x >> 24] ^
        T[3][p[4]] ^ T[2][p[5]] ^ T[1][p[6]] ^ T[0][p[7]];
  }
  for (; length; ++p, --length) r = (r >> 8) ^ T[0][(r ^ *p) & 0xFF];
  return r;
}

#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)

// x^e mod P for P = x^32 + 0x04C11DB7, bit i the coefficient of x^i, and the
// same reflected into 64 bits (bit l the coefficient of x^(63 - l)).
constexpr uint64_t crc32_xpow(unsigned e) {
  uint64_t v = 1;
  for (unsigned i = 0; i < e; ++i) {
    v <<= 1;
    if (v >> 32) v ^= 0x104C11DB7ull;
  }
  return v;
}

constexpr uint64_t crc32_reflect64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 32; ++i)
    if ((v >> i) & 1) r |= uint64_t{1} << (63 - i);
  return r;
}

// Folding by one block (T = 128) and by four (T = 512): the constant for the
// low half in the low lane, for the high half in the high lane.
constexpr uint64_t FOLD1_LO = crc32_reflect64(crc32_xpow(128 + 63));
constexpr uint64_t FOLD1_HI = crc32_reflect64(crc32_xpow(128 - 1));
constexpr uint64_t FOLD4_LO = crc32_reflect64(crc32_xpow(512 + 63));
constexpr uint64_t FOLD4_HI = crc32_reflect64(crc32_xpow(512 - 1));

// Below this the tables are as fast.
constexpr size_t FOLD_MIN_LENGTH = 64;

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register (not inverted) after length >= 64 bytes from 0xFFFFFFFF.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(const uint8_t* p, size_t length) {
  const __m128i k1 =
      _mm_set_epi64x(static_cast<long long>(FOLD1_HI), static_cast<long long>(FOLD1_LO));
  const __m128i k4 =
      _mm_set_epi64x(static_cast<long long>(FOLD4_HI), static_cast<long long>(FOLD4_LO));
  __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(-1));  // the initial register
  __m128i x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48);
  p += 64;
  length -= 64;
  for (; length >= 64; p += 64, length -= 64) {
    x0 = _mm_xor_si128(fold(x0, k4), load128(p));
    x1 = _mm_xor_si128(fold(x1, k4), load128(p + 16));
    x2 = _mm_xor_si128(fold(x2, k4), load128(p + 32));
    x3 = _mm_xor_si128(fold(x3, k4), load128(p + 48));
  }
  __m128i x = _mm_xor_si128(fold(x0, k1), x1);
  x = _mm_xor_si128(fold(x, k1), x2);
  x = _mm_xor_si128(fold(x, k1), x3);
  for (; length >= 16; p += 16, length -= 16) x = _mm_xor_si128(fold(x, k1), load128(p));
  uint8_t rest[32];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  if (length) memcpy(rest + 16, p, length);
  return crc32_slices_update(0, rest, 16 + length);
}

bool crc32_can_fold() {
  const detail::CpuFeatures& cpu = detail::cpu_features();
  return cpu.pclmul && cpu.sse41;
}

#endif

}  // namespace

uint32_t crc32_compute(const void* data, size_t length) {
  if (length == 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
  if (length >= FOLD_MIN_LENGTH && crc32_can_fold()) return ~crc32_fold(p, length);
#endif
  return ~crc32_slices_update(0xFFFFFFFFu, p, length);
}

uint16_t crc16_compute(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const auto& T = crc16_slices;
  uint32_t r = 0xFFFF;
  // Most significant bit first: the register's high byte meets the first
  // input byte, its low byte the second.
  for (; length >= 8; p += 8, length -= 8) {
    r = T[7][p[0] ^ (r >> 8)] ^ T[6][p[1] ^ (r & 0xFF)] ^ T[5][p[2]] ^ T[4][p[3]] ^ T[3][p[4]] ^
        T[2][p[5]] ^ T[1][p[6]] ^ T[0][p[7]];
  }
  for (; length; ++p, --length) r = ((r << 8) ^ T[0][(r >> 8) ^ *p]) & 0xFFFF;
  return static_cast<uint16_t>(r);
}

}  // namespace dunor
