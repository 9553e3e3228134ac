// The packed generator table, built by the compiler from the codes' rule.
//
// For each degree m the generator of strength t is the product of the
// distinct minimal polynomials of alpha^j, j odd from 1 to 2t - 1 (the
// minimal polynomials of the even powers repeat those of the odd ones, and
// distinct irreducible factors make the product the least common multiple).
// alpha^j and alpha^j' share a minimal polynomial exactly when j' lies in the
// cyclotomic coset {j * 2^k mod n}, so an odd j whose coset holds a smaller
// odd number adds nothing. The minimal polynomial of beta = alpha^j is the
// first linear dependency among 1, beta, beta^2, ... over GF(2), found by
// eliminating m-bit vectors; that keeps the compile-time work small even at
// m = 22, where multiplying out the conjugates would not be.
#include "bch/generators.h"

#include "bch/galois.h"

namespace dunor {
namespace {

// Room for a polynomial of degree 704 (m = 22, t = 32) plus one.
constexpr int GENERATOR_WORDS = 12;
using Poly2 = std::array<uint64_t, GENERATOR_WORDS>;  // bit i = coefficient of x^i

constexpr bool coset_is_new(uint64_t j, uint64_t n, int m) {
  uint64_t e = j;
  for (int k = 1; k < m; ++k) {
    e = (e * 2) % n;
    if ((e & 1) && e < j) return false;
  }
  return true;
}

// Minimal polynomial over GF(2) of beta in GF(2^m), bit i = coefficient of x^i.
constexpr uint32_t minimal_polynomial(uint32_t beta, uint32_t poly, int m) {
  // basis[p]: a reduced power combination whose highest element bit is p,
  // with combo[p] the powers of beta it sums.
  std::array<uint32_t, 32> basis{};
  std::array<uint32_t, 32> combo{};
  uint32_t power = 1;
  for (int i = 0; i <= m; ++i) {
    uint32_t v = power;
    uint32_t c = 1u << i;
    while (v != 0) {
      int p = 31 - __builtin_clz(v);
      if (basis[p] == 0) {
        basis[p] = v;
        combo[p] = c;
        break;
      }
      v ^= basis[p];
      c ^= combo[p];
    }
    if (v == 0) return c;
    power = gf_mul_bitwise(power, beta, poly, m);
  }
  throw "no dependency within m + 1 powers";
}

constexpr int degree(const Poly2& g) {
  for (int w = GENERATOR_WORDS - 1; w >= 0; --w)
    if (g[w]) return w * 64 + 63 - __builtin_clzll(g[w]);
  return -1;
}

constexpr Poly2 multiply(const Poly2& g, uint32_t f) {
  Poly2 out{};
  for (int s = 0; s < 32; ++s) {
    if (!((f >> s) & 1)) continue;
    // out ^= g << s
    for (int w = GENERATOR_WORDS - 1; w >= 0; --w) {
      uint64_t shifted = g[w] << s;
      if (s != 0 && w > 0) shifted |= g[w - 1] >> (64 - s);
      out[w] ^= shifted;
    }
  }
  if (g[GENERATOR_WORDS - 1] >> (64 - 32)) throw "generator too long";
  return out;
}

constexpr std::array<uint8_t, BCH_GENERATORS_SIZE> build_generators() {
  std::array<uint8_t, BCH_GENERATORS_SIZE> out{};
  for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
    uint32_t poly = BCH_PRIMITIVE_POLYS[m];
    uint64_t n = (1ull << m) - 1;
    Poly2 g{};
    g[0] = 1;
    uint32_t alpha_j = 2;  // alpha^1
    uint32_t j = 1;
    for (int t : BCH_STRENGTHS) {
      for (; j <= static_cast<uint32_t>(2 * t - 1); j += 2) {
        if (coset_is_new(j, n, m)) g = multiply(g, minimal_polynomial(alpha_j, poly, m));
        alpha_j = gf_mul_alpha(gf_mul_alpha(alpha_j, poly, m), poly, m);
      }
      int row = -1;
      for (int i = 0; i < BCH_CODE_COUNT; ++i)
        if (BCH_CODES[i].m == m && BCH_CODES[i].t == t) row = i;
      if (row < 0) continue;
      const int r = BCH_CODES[row].parity_bits;
      const int offset = BCH_CODES[row].generator_offset;
      if (degree(g) != r) throw "generator degree is not m * t";
      for (int i = 0; i <= r; ++i)
        if ((g[i / 64] >> (i % 64)) & 1) out[offset + i / 8] |= uint8_t(1u << (i % 8));
    }
  }
  return out;
}

constexpr std::array<uint8_t, BCH_GENERATORS_SIZE> GENERATOR_TABLE = build_generators();

// The format's first code is the primitive polynomial of m = 7 itself.
static_assert(GENERATOR_TABLE[0] == 0xEF);

}  // namespace

const std::array<uint8_t, BCH_GENERATORS_SIZE> BCH_GENERATORS = GENERATOR_TABLE;

}  // namespace dunor
