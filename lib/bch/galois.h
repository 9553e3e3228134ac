// Arithmetic in GF(2^m), m = 7 to 22, for decoding the BCH codes of the code
// table, and the syndromes of a received codeword.
//
// An element is an unsigned integer below 2^m whose bit i is the coefficient
// of alpha^i, alpha being a root of the degree's primitive polynomial.
// Addition is XOR; multiplying by alpha (the doubling step) shifts left by
// one and, when bit m comes out set, XORs the primitive polynomial. Products
// go through log and antilog tables up to m = 16 and by shift-and-add above,
// where the tables no longer fit the caches well; the tables are still built
// for every degree because the decoder takes powers of alpha from exp and
// divides through log.
//
// Each degree's field is built once, on its first request, and kept
// unchanged for the rest of the process, so any number of threads may ask
// for and use fields at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dunor {

// Primitive polynomial of each degree m (index m), x^m term included (bit i
// is the coefficient of x^i); 0 for the degrees the codes do not use.
inline constexpr std::array<uint32_t, 24> BCH_PRIMITIVE_POLYS = {
    0,        0,        0,        0,        0,        0,        0,        0xEF,
    0x12B,    0x3E3,    0x74D,    0xE27,    0x1745,   0x294B,   0x4627,   0xB3D7,
    0x15FBD,  0x311AD,  0x4F0CF,  0xA4DD5,  0x170A57, 0x3D4FD9, 0x45DF9D, 0};

// GF(2^m) with its tables. The records gf_get_field returns are the
// process's own: callers never free or modify them or their tables.
struct GaloisField {
  int32_t m;             // degree
  uint32_t n;            // 2^m - 1, the multiplicative order of alpha
  uint32_t poly;         // BCH_PRIMITIVE_POLYS[m]
  uint32_t bitwise_mul;  // 1 when m > 16: gf_mul uses shift-and-add, not the tables
  const uint32_t* exp;   // 2^m entries: exp[i] = alpha^i for i < n, exp[n] = 1
  const uint32_t* log;   // 2^m entries: log[alpha^i] = i; log[0] = 0 is a filler
};

// The field GF(2^m), built on the first request for m (under a lock, then
// published whole) and returned unchanged by every later one; the fields of
// other degrees are records of their own. Null for m outside 7 to 22, or
// when memory for the tables runs out (nothing is kept then, and the next
// request builds again). The record is shared and read-only: a caller that
// wants tables of its own copies them.
const GaloisField* gf_get_field(int m);

// One doubling step: a * alpha in the field of (poly, m).
constexpr uint32_t gf_mul_alpha(uint32_t a, uint32_t poly, int m) {
  a <<= 1;
  if (a >> m) a ^= poly;
  return a & ((1u << m) - 1);
}

// Fills the antilog and log tables of GF(2^m), 2^m entries each:
// exp[i] = alpha^i for i below n = 2^m - 1 and exp[n] = 1; log[alpha^i] = i,
// with log[0] = 0 as a filler that is never used as a logarithm.
void gf_fill_tables(int m, uint32_t* exp, uint32_t* log);

// a * b by shift-and-add in the field of (poly, m); no tables.
constexpr uint32_t gf_mul_bitwise(uint32_t a, uint32_t b, uint32_t poly, int m) {
  uint32_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = gf_mul_alpha(a, poly, m);
    b >>= 1;
  }
  return product;
}

// a * b in the field; a and b must be elements of it (below 2^m).
uint32_t gf_mul(uint32_t a, uint32_t b, const GaloisField* field);

// The value at x of the polynomial held in the first nbits bits of bits (most
// significant bit of bits[0] first; the first bit is the highest power), by
// Horner's rule with shift-and-add products in the field of (poly, m).
uint32_t gf_poly_eval_bits(const uint8_t* bits, size_t nbits, uint32_t x, uint32_t poly, int m);

// The syndromes S_1 .. S_2t of a received codeword from its remainder R
// (bch_remainder, parity_bits bits, left-aligned): S_j = R(alpha^j) *
// alpha^(-j * parity_bits), which equals the received word evaluated at
// alpha^j because the generator vanishes there. Writes 2t values to
// syndromes, S_j at index j - 1. field must hold the code's degree.
void bch_syndromes_of_remainder(const uint8_t* remainder, int parity_bits, int t,
                                const GaloisField* field, uint32_t* syndromes);

}  // namespace dunor
