// The error locator's two algorithms, one implementation each for every
// caller: Berlekamp-Massey from the syndromes, and the Chien search of its
// roots over a word's positions. Both work on a field's log and antilog
// tables, in one of three forms chosen by the caller:
//
// - WideTables, the field's own 32-bit tables (every degree);
// - CompactTables, 16-bit copies for degrees up to 16 (half the cache
//   lines once the tables outgrow the first-level cache), which the
//   bit-flip search builds;
// - BitwiseTables, products by shift-and-add in the field of (poly, m) and
//   the tables only for division, as the public bch_berlekamp_massey
//   states it.
//
// The products are the field's in each form, so the results are the same.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "bch/decoder.h"
#include "bch/galois.h"

namespace dunor::detail {

// 16-bit log and antilog tables of a field of degree up to 16: exp runs over
// 2n entries, exp[i] = alpha^(i mod n), so that a sum of two logarithms
// needs no reduction; log[alpha^i] = i.
struct CompactField {
  const uint16_t* exp;
  const uint16_t* log;
  uint32_t n;
};

// The tables as the algorithms read them, held by value so that the
// compiler keeps them in registers (stores into the work arrays could
// otherwise alias the field record). at(e) is alpha^e for 0 <= e < 2n; the
// reduction is written as a minimum of unsigned values (e - n wraps round
// when e < n) so that it compiles to a conditional move: as a branch it is
// mispredicted about half the time. mul(a, b) is the product.
struct WideTables {
  explicit WideTables(const GaloisField* f) : exp(f->exp), log(f->log), n(f->n) {}
  uint32_t at(uint32_t e) const { return exp[std::min(e, e - n)]; }
  uint32_t mul(uint32_t a, uint32_t b) const {
    if (a == 0 || b == 0) return 0;
    return at(log[a] + log[b]);
  }
  const uint32_t* exp;
  const uint32_t* log;
  uint32_t n;
};

struct CompactTables {
  explicit CompactTables(const CompactField* f) : exp(f->exp), log(f->log), n(f->n) {}
  uint32_t at(uint32_t e) const { return exp[e]; }
  uint32_t mul(uint32_t a, uint32_t b) const {
    if (a == 0 || b == 0) return 0;
    return at(log[a] + log[b]);
  }
  const uint16_t* exp;
  const uint16_t* log;
  uint32_t n;
};

struct BitwiseTables {
  BitwiseTables(const GaloisField* f, uint32_t poly_, int m_)
      : exp(f->exp), log(f->log), n(f->n), poly(poly_), m(m_) {}
  uint32_t at(uint32_t e) const { return exp[std::min(e, e - n)]; }
  uint32_t mul(uint32_t a, uint32_t b) const { return gf_mul_bitwise(a, b, poly, m); }
  const uint32_t* exp;
  const uint32_t* log;
  uint32_t n;
  uint32_t poly;
  int m;
};

inline WideTables tables_of(const GaloisField* f) {
  return WideTables(f);
}
inline CompactTables tables_of(const CompactField* f) {
  return CompactTables(f);
}

// Berlekamp-Massey over the 2t syndromes (S_j at index j - 1), the locator
// kept to BCH_MAX_LOCATOR_DEGREE + 1 coefficients (terms beyond are
// dropped, so they add nothing to later discrepancies). Returns L and
// writes lambda_0 .. lambda_min(L, 32) to locator; stops as soon as L
// exceeds limit (L never decreases), returning that L with locator
// unwritten.
//
// binary: the syndromes are those of a binary word, S_2j = S_j^2. The
// discrepancy of every step that meets an even-numbered syndrome is then
// zero (Berlekamp's simplification for binary BCH codes) and is not
// computed. That holds for the exact algorithm, so only where no
// coefficient is dropped: with limit at most 32, or when the result's L is.
//
// Coefficients above deg_c of c and above deg_b of b are 0, so the sums and
// updates stop there.
//
// The work arrays hold N coefficients, N - 1 at least 2t (the degree after
// step i is at most i + 1), so the cap at BCH_MAX_LOCATOR_DEGREE binds only
// when N is BCH_MAX_LOCATOR_DEGREE + 1. They are cleared once and copied
// whole: at these sizes a few vector moves, where copies and clears of the
// used part only would be calls into the C library. Inlined into each
// caller: the bit-flip search runs it once per attempt, where a call of its
// own costs a few per cent.
//
// With N = 3 the compiler unrolls the discrepancy's sum and then warns of
// syndromes[i - k] below the array for k > i, a term that top <= i rules
// out; the warning is turned off for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
template <int N, typename Tables>
__attribute__((always_inline)) inline int locator_steps(const uint32_t* syndromes, int t, int limit,
                                                        bool binary, const Tables& tb,
                                                        uint32_t* locator) {
  constexpr int LOCATOR_SIZE = BCH_MAX_LOCATOR_DEGREE + 1;
  static_assert(N <= LOCATOR_SIZE);
  uint32_t c[N] = {1}, b[N] = {1}, tmp[N];
  int deg_c = 0, deg_b = 0;
  int L = 0;
  uint32_t last = 1;
  int shift = 1;
  for (int i = 0; i < 2 * t; ++i) {
    if (binary && i % 2 == 1) {  // S_(i+1), i + 1 even
      ++shift;
      continue;
    }
    uint32_t delta = syndromes[i];
    const int top = std::min({L, deg_c, i});
    for (int k = 1; k <= top; ++k) delta ^= tb.mul(c[k], syndromes[i - k]);
    if (delta == 0) {
      ++shift;
      continue;
    }
    const int old_deg_c = deg_c;
    const bool lengthen = 2 * L <= i;
    if (lengthen) memcpy(tmp, c, sizeof c);
    const uint32_t q = tb.at(tb.log[delta] + tb.n - tb.log[last]);
    const int end = std::min(N - 1, shift + deg_b);
    for (int k = shift; k <= end; ++k) c[k] ^= tb.mul(q, b[k - shift]);
    deg_c = std::max(deg_c, end);
    if (lengthen) {
      L = i + 1 - L;
      if (L > limit) return L;
      memcpy(b, tmp, sizeof b);
      deg_b = old_deg_c;
      last = delta;
      shift = 1;
    } else {
      ++shift;
    }
  }
  const int kept = L < LOCATOR_SIZE ? L + 1 : LOCATOR_SIZE;
  for (int i = 0; i < kept; ++i) locator[i] = c[i];
  return L;
}
#pragma GCC diagnostic pop

// The work arrays sized to t: 3, 9, 17 or 33 coefficients.
template <typename Tables>
__attribute__((always_inline)) inline int bch_locator_from_syndromes(const uint32_t* syndromes,
                                                                     int t, int limit, bool binary,
                                                                     const Tables& tb,
                                                                     uint32_t* locator) {
  if (t <= 1) return locator_steps<3>(syndromes, t, limit, binary, tb, locator);
  if (t <= 4) return locator_steps<9>(syndromes, t, limit, binary, tb, locator);
  if (t <= 8) return locator_steps<17>(syndromes, t, limit, binary, tb, locator);
  return locator_steps<BCH_MAX_LOCATOR_DEGREE + 1>(syndromes, t, limit, binary, tb, locator);
}

// The Chien search: position p of a word of nbits code bits is a root when
// the locator (degree 0 to 32) vanishes at alpha^-(nbits-1-p). Term i at p
// is lambda_i * alpha^(i (p - (nbits - 1))), so its logarithm grows by i per
// position. Writes the roots ascending to positions and stops after degree
// of them or at the end of the word; returns the count.
template <typename Tables>
int bch_chien_roots(const uint32_t* locator, int degree, uint64_t nbits, const Tables& tb,
                    uint64_t* positions) {
  if (degree < 0 || degree > BCH_MAX_LOCATOR_DEGREE || nbits == 0) return 0;
  const uint32_t n = tb.n;
  const uint32_t log_beta = static_cast<uint32_t>((n - (nbits - 1) % n) % n);
  uint32_t e[BCH_MAX_LOCATOR_DEGREE + 1], step[BCH_MAX_LOCATOR_DEGREE + 1];
  int terms = 0;
  uint32_t constant = 0;
  for (int i = 0; i <= degree; ++i) {
    if (locator[i] == 0) continue;
    const uint32_t li = static_cast<uint32_t>((tb.log[locator[i]] + uint64_t(log_beta) * i) % n);
    if (i == 0) {
      constant = tb.exp[li];
      continue;
    }
    e[terms] = li;
    step[terms] = static_cast<uint32_t>(i % n);
    ++terms;
  }
  int found = 0;
  for (uint64_t p = 0; p < nbits && found < degree; ++p) {
    uint32_t sum = constant;
    for (int k = 0; k < terms; ++k) {
      sum ^= tb.exp[e[k]];
      e[k] += step[k];
      if (e[k] >= n) e[k] -= n;
    }
    if (sum == 0) positions[found++] = p;
  }
  return found;
}

}  // namespace dunor::detail
