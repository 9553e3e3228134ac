// The field cache, table and shift-and-add products, Horner evaluation of
// bit-string polynomials, and syndromes from a codeword's remainder.
#include "bch/galois.h"

#include <cstdlib>

#include "bch/code.h"

namespace dunor {
namespace {

GaloisField g_field = {0, 0, 0, 0, nullptr, nullptr};

void clear_field(GaloisField* f) {
  free(f->exp);
  free(f->log);
  *f = GaloisField{0, 0, 0, 0, nullptr, nullptr};
}

}  // namespace

void gf_fill_tables(int m, uint32_t* exp, uint32_t* log) {
  const uint32_t n = (1u << m) - 1;
  const uint32_t poly = BCH_PRIMITIVE_POLYS[m];
  uint32_t c = 1;
  for (uint32_t i = 0; i < n; ++i) {
    exp[i] = c;
    log[c] = i;
    c = gf_mul_alpha(c, poly, m);
  }
  exp[n] = 1;
  log[0] = 0;
}

GaloisField* gf_get_field(int m) {
  if (m < BCH_MIN_M || m > BCH_MAX_M) return nullptr;
  if (g_field.m == m && g_field.exp != nullptr && g_field.log != nullptr) return &g_field;
  clear_field(&g_field);
  size_t size = size_t{1} << m;
  auto* exp = static_cast<uint32_t*>(malloc(size * sizeof(uint32_t)));
  auto* log = static_cast<uint32_t*>(malloc(size * sizeof(uint32_t)));
  if (exp == nullptr || log == nullptr) {
    free(exp);
    free(log);
    return nullptr;
  }
  uint32_t n = static_cast<uint32_t>(size - 1);
  uint32_t poly = BCH_PRIMITIVE_POLYS[m];
  gf_fill_tables(m, exp, log);
  g_field = GaloisField{m, n, poly, m > 16 ? 1u : 0u, exp, log};
  return &g_field;
}

uint32_t gf_mul(uint32_t a, uint32_t b, const GaloisField* field) {
  if (a == 0 || b == 0) return 0;
  if (field->bitwise_mul) return gf_mul_bitwise(a, b, field->poly, field->m);
  uint32_t s = field->log[a] + field->log[b];
  if (s >= field->n) s -= field->n;
  return field->exp[s];
}

uint32_t gf_poly_eval_bits(const uint8_t* bits, size_t nbits, uint32_t x, uint32_t poly, int m) {
  uint32_t v = 0;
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
    uint32_t v = gf_poly_eval_bits(remainder, parity_bits, field->exp[j % n], field->poly, field->m);
    // R(x) = c(x) * x^r mod g(x), so c(alpha^j) = R(alpha^j) * alpha^(-j * r).
    uint32_t e = static_cast<uint32_t>((uint64_t(j) * parity_bits) % n);
    uint32_t w = e != 0 ? field->exp[n - e] : 1;
    syndromes[j - 1] = gf_mul(v, w, field);
  }
}

}  // namespace dunor
