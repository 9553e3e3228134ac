// Table products in GF(2^m) for the fast paths, any m from 7 to 22: two
// look-ups in log and one in exp (the field's exp has 2^m entries, exp[n] =
// 1, so sums of two logarithms are reduced below n first).
#pragma once

#include <cstdint>

#include "bch/galois.h"

namespace dunor::detail {

inline uint32_t gf_mul_tab(uint32_t a, uint32_t b, const GaloisField& f) {
  if (a == 0 || b == 0) return 0;
  uint32_t s = f.log[a] + f.log[b];
  if (s >= f.n) s -= f.n;
  return f.exp[s];
}

// a / b for b != 0.
inline uint32_t gf_div_tab(uint32_t a, uint32_t b, const GaloisField& f) {
  if (a == 0) return 0;
  uint32_t s = f.log[a] + f.n - f.log[b];
  if (s >= f.n) s -= f.n;
  return f.exp[s];
}

inline uint32_t gf_square_tab(uint32_t a, const GaloisField& f) {
  if (a == 0) return 0;
  uint32_t s = 2 * f.log[a];
  if (s >= f.n) s -= f.n;
  return f.exp[s];
}

// alpha^e for any e >= 0.
inline uint32_t gf_exp_mod(uint64_t e, const GaloisField& f) {
  return f.exp[e % f.n];
}

}  // namespace dunor::detail
