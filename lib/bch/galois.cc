// The field of each degree, table and shift-and-add products, Horner evaluation of
// bit-string polynomials, and syndromes from a codeword's remainder.
#include "bch/galois.h"

#include "bch/code.h"
#include "bch/core_internal.h"

namespace dunor {

void gf_fill_tables(int m, uint32_t* exp, uint32_t* log) {
  const uint32_t n = (1u << m) - 1;
  const uint32_t poly = BCH_PRIMITIVE_POLYS[m];
  uint32_t c = 1;
  // The root is primitive, so c passes through every nonzero element once before returning to 1;
  // that leaves log[0] as the one entry still to set.
  for (uint32_t i = 0; i < n; ++i) {
    exp[i] = c;
    log[c] = i;
    c = gf_mul_alpha(c, poly, m);
  }
  exp[n] = 1;
  log[0] = 0;
}

const GaloisField* gf_get_field(int m) {
  const detail::BchSharedField* shared = detail::bch_shared_field(m);
  return shared ? &shared->field : nullptr;
}

uint32_t gf_mul(uint32_t a, uint32_t b, const GaloisField* field) {
  // Zero has no logarithm: through the filler log[0] = 0 the tables would return the other factor
  // instead of 0.
  if (a == 0 || b == 0) return 0;
  if (field->bitwise_mul) return gf_mul_bitwise(a, b, field->poly, field->m);
  uint32_t s = field->log[a] + field->log[b];
  // Both logarithms are below n, so one subtraction is enough: for n = 127, 100 + 50 = 150 becomes
  // 23.
  if (s >= field->n) s -= field->n;
  return field->exp[s];
}

uint32_t gf_poly_eval_bits(const uint8_t* bits, size_t nbits, uint32_t x, uint32_t poly, int m) {
  uint32_t v = 0;
  // Stopping at nbits keeps padding bits in the last byte out of the value.
  for (size_t p = 0; p < nbits; ++p) {
    uint32_t bit = (bits[p / 8] >> (7 - p % 8)) & 1;
    v = gf_mul_bitwise(v, x, poly, m) ^ bit;
  }
  return v;
}

void bch_syndromes_of_remainder(const uint8_t* remainder, int parity_bits, int t,
                                const GaloisField* field, uint32_t* syndromes) {
  uint32_t n = field->n;
  for (int j = 1; j <= 2 * t; ++j) {
    uint32_t v =
        gf_poly_eval_bits(remainder, parity_bits, field->exp[j % n], field->poly, field->m);
    // R(x) = c(x) * x^r mod g(x), so c(alpha^j) = R(alpha^j) * alpha^(-j * r).
    uint32_t e = static_cast<uint32_t>((uint64_t(j) * parity_bits) % n);
    // alpha^(n - e) is the inverse of alpha^e. With n = 127, parity_bits = 14 and j = 10, e is 140
    // mod 127 = 13, so w is exp[114].
    uint32_t w = e != 0 ? field->exp[n - e] : 1;
    syndromes[j - 1] = gf_mul(v, w, field);
  }
}

}  // namespace dunor
