// Error location for the fast decoders: Berlekamp-Massey with table
// products, and the roots of the locator found without visiting every code
// bit when that is cheaper.
//
// What the Chien search reports is fixed by the locator alone: position p of
// a word of N <= n bits is in error exactly when Lambda(alpha^-(N-1-p)) = 0,
// and distinct positions are distinct field elements. So the same positions
// come from the distinct roots of Lambda in GF(2^m): a root alpha^k names
// q = (n - k) mod n, position N - 1 - q when q < N (roots beyond a shortened
// word name no position). A polynomial of degree d has at most d distinct
// roots, so the search's stop after L found never cuts this list short.
//
// Finding the roots (the Berlekamp trace method):
// - degree 1: x = lambda_0 / lambda_1;
// - degree 2: x = a y with y^2 + y = b / a^2 for the monic x^2 + a x + b,
//   solved through the field's basis of the image of y -> y^2 + y (a = 0:
//   the double root sqrt(b));
// - higher: G = gcd(Lambda, x^(2^m) - x) keeps exactly the distinct roots in
//   the field; for beta = alpha^0, alpha^1, ..., gcd(G, Tr(beta x)) with
//   Tr(y) = y + y^2 + ... + y^(2^(m-1)) (mod G) gathers the roots whose
//   trace of beta x is 0, splitting G; since distinct elements differ in
//   some trace Tr(alpha^k .), the splits end in factors of degree 1 and 2.
// The cost is about m d^2 products per split instead of N d for the search,
// so short words keep the (table-driven) search.
#include <algorithm>
#include <cstring>

#include "bch/core_internal.h"
#include "bch/decoder.h"
#include "bch/field_ops.h"

namespace dunor::detail {
namespace {

constexpr int kLocatorSize = BCH_MAX_LOCATOR_DEGREE + 1;
constexpr int kPolySize = 2 * BCH_MAX_LOCATOR_DEGREE + 2;

// A polynomial over GF(2^m): coefficients c[0..deg], deg = -1 for zero.
struct Poly {
  int deg = -1;
  uint32_t c[kPolySize] = {};

  void trim() {
    while (deg >= 0 && c[deg] == 0) --deg;
  }
};

void make_monic(Poly& a, const GaloisField& f) {
  if (a.deg < 0 || a.c[a.deg] == 1) return;
  uint32_t lead = a.c[a.deg];
  for (int i = 0; i <= a.deg; ++i) a.c[i] = gf_div_tab(a.c[i], lead, f);
}

// a mod g for a monic g of degree >= 1.
void reduce(Poly& a, const Poly& g, const GaloisField& f) {
  const int d = g.deg;
  for (int k = a.deg; k >= d; --k) {
    uint32_t c = a.c[k];
    if (c == 0) continue;
    a.c[k] = 0;
    uint32_t lc = f.log[c];
    for (int i = 0; i < d; ++i) {
      uint32_t gi = g.c[i];
      if (gi == 0) continue;
      uint32_t s = lc + f.log[gi];
      if (s >= f.n) s -= f.n;
      a.c[k - d + i] ^= f.exp[s];
    }
  }
  if (a.deg >= d) a.deg = d - 1;
  a.trim();
}

// a^2 mod g: squaring is linear in characteristic 2, coefficient by
// coefficient.
void square_mod(Poly& a, const Poly& g, const GaloisField& f) {
  Poly s;
  s.deg = a.deg < 0 ? -1 : 2 * a.deg;
  for (int i = 0; i <= a.deg; ++i) s.c[2 * i] = gf_square_tab(a.c[i], f);
  reduce(s, g, f);
  a = s;
}

// Monic gcd of a and b (b not zero).
Poly gcd(Poly a, Poly b, const GaloisField& f) {
  make_monic(b, f);
  while (b.deg >= 0) {
    if (b.deg == 0) {
      Poly one;
      one.deg = 0;
      one.c[0] = 1;
      return one;
    }
    reduce(a, b, f);
    std::swap(a, b);
    make_monic(b, f);
  }
  make_monic(a, f);
  return a;
}

// a / b for monic b dividing a.
Poly divide_exact(const Poly& a, const Poly& b, const GaloisField& f) {
  Poly r = a, q;
  q.deg = a.deg - b.deg;
  for (int k = a.deg; k >= b.deg; --k) {
    uint32_t c = r.c[k];
    q.c[k - b.deg] = c;
    if (c == 0) continue;
    for (int i = 0; i <= b.deg; ++i) r.c[k - b.deg + i] ^= gf_mul_tab(c, b.c[i], f);
  }
  q.trim();
  return q;
}

// Roots of a monic x^2 + a x + b with b != 0; returns their count (0 to 2).
int quadratic_roots(uint32_t a, uint32_t b, const BchSharedField& sf, uint32_t* roots) {
  const GaloisField& f = sf.field;
  if (a == 0) {
    // x^2 = b: one (double) root, b^(2^(m-1)).
    uint32_t l = f.log[b];
    roots[0] = f.exp[(l % 2 == 0 ? l : l + f.n) / 2];
    return 1;
  }
  uint32_t c = gf_div_tab(b, gf_square_tab(a, f), f);
  uint32_t y = 0;
  for (int bit = f.m - 1; bit >= 0; --bit) {
    if (!((c >> bit) & 1) || sf.quad_image[bit] == 0) continue;
    c ^= sf.quad_image[bit];
    y ^= sf.quad_preimage[bit];
  }
  if (c != 0) return 0;  // trace 1: no root in the field
  roots[0] = gf_mul_tab(a, y, f);
  roots[1] = gf_mul_tab(a, y ^ 1, f);
  return 2;
}

// Appends the roots of g, a monic product of distinct linear factors.
// Returns false if some factor would not split (cannot happen for such g).
bool split(const Poly& g, const BchSharedField& sf, uint32_t* roots, int* count) {
  const GaloisField& f = sf.field;
  if (g.deg <= 0) return true;
  if (g.deg == 1) {
    roots[(*count)++] = g.c[0];
    return true;
  }
  if (g.deg == 2) {
    int k = quadratic_roots(g.c[1], g.c[0], sf, roots + *count);
    *count += k;
    return k == 2;
  }
  for (int k = 0; k < f.m; ++k) {
    Poly u, tr;
    u.deg = 1;
    u.c[1] = f.exp[k];
    tr = u;
    for (int i = 1; i < f.m; ++i) {
      square_mod(u, g, f);
      for (int j = 0; j <= u.deg; ++j) tr.c[j] ^= u.c[j];
      tr.deg = std::max(tr.deg, u.deg);
    }
    tr.trim();
    if (tr.deg < 1) continue;
    Poly h = gcd(g, tr, f);
    if (h.deg < 1 || h.deg >= g.deg) continue;
    return split(h, sf, roots, count) && split(divide_exact(g, h, f), sf, roots, count);
  }
  return false;
}

int nonzero_terms(const uint32_t* locator, int degree) {
  int k = 0;
  for (int i = 0; i <= degree; ++i) k += locator[i] != 0;
  return k;
}

}  // namespace

int bch_berlekamp_massey_fast(const uint32_t* syndromes, int t, const BchSharedField* sf,
                              uint32_t* locator) {
  const GaloisField& f = sf->field;
  uint32_t c[kLocatorSize] = {1};
  uint32_t b[kLocatorSize] = {1};
  uint32_t tmp[kLocatorSize];
  int deg_b = 0;  // highest nonzero coefficient of b: products beyond are 0
  int L = 0;
  uint32_t last = 1;
  int shift = 1;
  for (int i = 0; i < 2 * t; ++i) {
    uint32_t delta = syndromes[i];
    for (int k = 1; k <= L && k < kLocatorSize && k <= i; ++k)
      delta ^= gf_mul_tab(c[k], syndromes[i - k], f);
    if (delta == 0) {
      ++shift;
      continue;
    }
    memcpy(tmp, c, sizeof c);
    uint32_t q = gf_div_tab(delta, last, f);
    for (int k = shift; k < kLocatorSize && k - shift <= deg_b; ++k)
      c[k] ^= gf_mul_tab(q, b[k - shift], f);
    if (2 * L <= i) {
      L = i + 1 - L;
      memcpy(b, tmp, sizeof b);
      deg_b = kLocatorSize - 1;
      while (deg_b > 0 && b[deg_b] == 0) --deg_b;
      last = delta;
      shift = 1;
    } else {
      ++shift;
    }
  }
  int kept = L < kLocatorSize ? L + 1 : kLocatorSize;
  memcpy(locator, c, kept * sizeof(uint32_t));
  return L;
}

int bch_chien_search_tables(const uint32_t* locator, int degree, uint64_t nbits,
                            const BchSharedField* sf, uint64_t* positions) {
  if (degree < 0 || degree > BCH_MAX_LOCATOR_DEGREE || nbits == 0) return 0;
  const GaloisField& f = sf->field;
  const uint32_t n = f.n;
  // Term i in logarithms: log(lambda_i beta^i) + p * i at position p.
  const uint32_t log_beta = static_cast<uint32_t>((n - (nbits - 1) % n) % n);
  uint32_t e[kLocatorSize], step[kLocatorSize];
  int terms = 0;
  uint32_t constant = 0;
  for (int i = 0; i <= degree; ++i) {
    if (locator[i] == 0) continue;
    uint32_t li = static_cast<uint32_t>((f.log[locator[i]] + uint64_t(log_beta) * i) % n);
    if (i == 0) {
      constant = f.exp[li];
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
      sum ^= f.exp[e[k]];
      e[k] += step[k];
      if (e[k] >= n) e[k] -= n;
    }
    if (sum == 0) positions[found++] = p;
  }
  return found;
}

int bch_factor_locator(const uint32_t* locator, int degree, uint64_t nbits,
                       const BchSharedField* sf, uint64_t* positions) {
  if (degree < 0 || degree > BCH_MAX_LOCATOR_DEGREE || nbits == 0) return 0;
  const GaloisField& f = sf->field;
  if (locator[0] == 0 || nbits > f.n) return -1;
  Poly lam;
  lam.deg = degree;
  memcpy(lam.c, locator, sizeof(uint32_t) * (degree + 1));
  lam.trim();
  uint32_t roots[kLocatorSize];
  int count = 0;
  if (lam.deg >= 1) {
    make_monic(lam, f);
    if (lam.deg <= 2) {
      split(lam, *sf, roots, &count);  // a quadratic may have no root in the field
    } else {
      // x^(2^m) mod Lambda, plus x: its gcd with Lambda keeps the distinct
      // roots in the field.
      Poly x;
      x.deg = 1;
      x.c[1] = 1;
      for (int i = 0; i < f.m; ++i) square_mod(x, lam, f);
      x.c[1] ^= 1;
      x.deg = std::max(x.deg, 1);
      x.trim();
      Poly g = x.deg < 0 ? lam : gcd(lam, x, f);
      if (!split(g, *sf, roots, &count)) return -1;
    }
  }
  int found = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t q = (f.n - f.log[roots[i]]) % f.n;
    if (q < nbits) positions[found++] = nbits - 1 - q;
  }
  std::sort(positions, positions + found);
  return std::min(found, degree);
}

int bch_find_error_positions(const uint32_t* locator, int degree, uint64_t nbits,
                             const BchSharedField* sf, uint64_t* positions) {
  if (degree < 0 || degree > BCH_MAX_LOCATOR_DEGREE || nbits == 0) return 0;
  const GaloisField& f = sf->field;
  int d = degree;
  while (d > 0 && locator[d] == 0) --d;
  uint64_t search_cost = nbits * uint64_t(nonzero_terms(locator, degree));
  uint64_t factor_cost = d <= 2 ? 0 : 3 * uint64_t(f.m) * d * d;
  if (factor_cost < search_cost) {
    int found = bch_factor_locator(locator, degree, nbits, sf, positions);
    if (found >= 0) return found;
  }
  return bch_chien_search_tables(locator, degree, nbits, sf, positions);
}

}  // namespace dunor::detail
