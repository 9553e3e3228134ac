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

// A polynomial over GF(2^m) of degree at most 32: coefficients c[0..deg],
// deg = -1 for zero. Coefficients above deg are not kept (and not cleared:
// the root finder makes many of these per word).
struct Poly {
  int deg = -1;
  uint32_t c[kLocatorSize];

  void trim() {
    while (deg >= 0 && c[deg] == 0) --deg;
  }
};

void make_monic(Poly& a, const GaloisField& f) {
  if (a.deg < 0 || a.c[a.deg] == 1) return;
  uint32_t lead = a.c[a.deg];
  for (int i = 0; i <= a.deg; ++i) a.c[i] = gf_div_tab(a.c[i], lead, f);
}

// A monic modulus of degree >= 1, its nonzero lower coefficients kept as
// (index, logarithm) pairs for the reductions.
struct Modulus {
  int deg = 0;
  int terms = 0;
  int index[kLocatorSize];
  uint32_t log_c[kLocatorSize];
};

Modulus modulus_of(const Poly& g, const GaloisField& f) {
  Modulus md;
  md.deg = g.deg;
  for (int i = 0; i < g.deg; ++i) {
    if (g.c[i] == 0) continue;
    md.index[md.terms] = i;
    md.log_c[md.terms++] = f.log[g.c[i]];
  }
  return md;
}

// a (coefficients 0 .. deg_a) mod g, in place; returns the new degree.
int reduce(uint32_t* a, int deg_a, const Modulus& g, const GaloisField& f) {
  const int d = g.deg;
  for (int k = deg_a; k >= d; --k) {
    uint32_t c = a[k];
    if (c == 0) continue;
    a[k] = 0;
    uint32_t lc = f.log[c];
    uint32_t* base = a + (k - d);
    for (int j = 0; j < g.terms; ++j) {
      uint32_t s = lc + g.log_c[j];
      if (s >= f.n) s -= f.n;
      base[g.index[j]] ^= f.exp[s];
    }
  }
  int deg = deg_a < d ? deg_a : d - 1;
  while (deg >= 0 && a[deg] == 0) --deg;
  return deg;
}

// Squaring modulo a fixed monic g of degree d >= 3: a^2 = sum_j a_j^2 x^(2j),
// where the terms j < d/2 need no reduction and x^(2j) mod g for the others
// is kept in logarithms (kNoLog for a zero coefficient). Half the products
// of squaring then reducing.
constexpr uint32_t kNoLog = 0xFFFFFFFFu;

struct Squarer {
  int deg = 0;
  int half = 0;                                                    // first j with 2j >= deg
  uint32_t log_q[BCH_MAX_LOCATOR_DEGREE][BCH_MAX_LOCATOR_DEGREE];  // [j - half][i]

  Squarer(const Poly& g, const Modulus& md, const GaloisField& f)
      : deg(g.deg), half((g.deg + 1) / 2) {
    uint32_t r[kPolySize] = {};
    r[2 * half] = 1;
    int rdeg = reduce(r, 2 * half, md, f);
    for (int j = half; j < deg; ++j) {
      for (int i = 0; i < deg; ++i)
        log_q[j - half][i] = i <= rdeg && r[i] != 0 ? f.log[r[i]] : kNoLog;
      // times x^2
      for (int i = rdeg; i >= 0; --i) r[i + 2] = r[i];
      r[0] = r[1] = 0;
      rdeg = reduce(r, rdeg + 2, md, f);
    }
  }

  void square(Poly& a, const GaloisField& f) const {
    uint32_t s[kLocatorSize];
    for (int i = 0; i < deg; ++i) s[i] = 0;
    for (int j = 0; j <= a.deg && j < half; ++j) s[2 * j] = gf_square_tab(a.c[j], f);
    for (int j = half; j <= a.deg; ++j) {
      uint32_t v = a.c[j];
      if (v == 0) continue;
      uint32_t la = 2 * f.log[v];
      if (la >= f.n) la -= f.n;
      const uint32_t* row = log_q[j - half];
      for (int i = 0; i < deg; ++i) {
        if (row[i] == kNoLog) continue;
        uint32_t e = la + row[i];
        if (e >= f.n) e -= f.n;
        s[i] ^= f.exp[e];
      }
    }
    int d = deg - 1;
    while (d >= 0 && s[d] == 0) --d;
    for (int i = 0; i <= d; ++i) a.c[i] = s[i];
    a.deg = d;
  }
};

// Monic gcd of a and b (b not zero).
Poly gcd(Poly a, Poly b, const GaloisField& f) {
  make_monic(b, f);
  while (b.deg >= 1) {
    a.deg = reduce(a.c, a.deg, modulus_of(b, f), f);
    std::swap(a, b);
    make_monic(b, f);
  }
  if (b.deg == 0) {
    Poly one;
    one.deg = 0;
    one.c[0] = 1;
    return one;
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

// Degrees 0 to 2 in closed form: appends the roots of the monic g and
// returns whether it has as many distinct roots as its degree.
bool small_roots(const Poly& g, const BchSharedField& sf, uint32_t* roots, int* count) {
  if (g.deg <= 0) return true;
  if (g.deg == 1) {
    roots[(*count)++] = g.c[0];
    return true;
  }
  int k = quadratic_roots(g.c[1], g.c[0], sf, roots + *count);
  *count += k;
  return k == 2;
}

// x^(2^i) mod Lambda for i = 0 .. m - 1: the trace of beta x mod Lambda is
// then sum_i beta^(2^i) x^(2^i), m * deg Lambda products, and its remainder
// modulo any factor of Lambda is the trace modulo that factor.
struct Chain {
  int deg[BCH_MAX_M];
  uint32_t c[BCH_MAX_M][kLocatorSize];
};

// Appends the roots of g, a monic product of distinct linear factors that
// divides the chain's modulus (of degree chain_deg). Each round takes one
// beta = alpha^k and splits every factor left of degree 3 or more by
// gcd(F, Tr(beta x) mod F). Returns false if some factor would not split
// (cannot happen for such g).
bool split(const Poly& g, const Chain& chain, int chain_deg, const BchSharedField& sf,
           uint32_t* roots, int* count) {
  const GaloisField& f = sf.field;
  if (g.deg <= 2) return small_roots(g, sf, roots, count);
  Poly work[2][BCH_MAX_LOCATOR_DEGREE / 3 + 1];
  int nwork = 1, cur = 0;
  work[0][0] = g;
  for (int k = 0; k < f.m && nwork > 0; ++k) {
    Poly tr;
    tr.deg = chain_deg - 1;
    for (int j = 0; j <= tr.deg; ++j) tr.c[j] = 0;
    uint32_t e = uint32_t(k);  // log of beta^(2^i), beta = alpha^k
    for (int i = 0; i < f.m; ++i) {
      for (int j = 0; j <= chain.deg[i]; ++j) {
        uint32_t v = chain.c[i][j];
        if (v == 0) continue;
        uint32_t s = e + f.log[v];
        if (s >= f.n) s -= f.n;
        tr.c[j] ^= f.exp[s];
      }
      e = 2 * e;
      if (e >= f.n) e -= f.n;
    }
    tr.trim();
    int next = 0;
    for (int w = 0; w < nwork; ++w) {
      const Poly& fac = work[cur][w];
      Poly tf = tr;
      tf.deg = reduce(tf.c, tf.deg, modulus_of(fac, f), f);
      Poly h;
      if (tf.deg >= 1) h = gcd(fac, tf, f);
      if (tf.deg < 1 || h.deg < 1 || h.deg >= fac.deg) {
        work[1 - cur][next++] = fac;  // not split by this beta
        continue;
      }
      Poly q = divide_exact(fac, h, f);
      for (const Poly* part : {&h, &q}) {
        if (part->deg <= 2) {
          if (!small_roots(*part, sf, roots, count)) return false;
        } else {
          work[1 - cur][next++] = *part;
        }
      }
    }
    nwork = next;
    cur = 1 - cur;
  }
  return nwork == 0;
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
  // Coefficients above deg_c of c and above deg_b of b are 0 and are not
  // stored (nor cleared up front: short codes decode in a few steps), so
  // the sums and updates stop there.
  uint32_t c[kLocatorSize], b[kLocatorSize], tmp[kLocatorSize];
  c[0] = b[0] = 1;
  int deg_c = 0, deg_b = 0;
  int L = 0;
  uint32_t last = 1;
  int shift = 1;
  for (int i = 0; i < 2 * t; ++i) {
    uint32_t delta = syndromes[i];
    const int top = std::min({L, deg_c, i});
    for (int k = 1; k <= top; ++k) delta ^= gf_mul_tab(c[k], syndromes[i - k], f);
    if (delta == 0) {
      ++shift;
      continue;
    }
    const int old_deg_c = deg_c;
    memcpy(tmp, c, sizeof(uint32_t) * (old_deg_c + 1));
    uint32_t q = gf_div_tab(delta, last, f);
    const int end = std::min(kLocatorSize - 1, shift + deg_b);
    for (int k = deg_c + 1; k <= end; ++k) c[k] = 0;
    for (int k = shift; k <= end; ++k) c[k] ^= gf_mul_tab(q, b[k - shift], f);
    deg_c = std::max(deg_c, end);
    if (2 * L <= i) {
      L = i + 1 - L;
      memcpy(b, tmp, sizeof(uint32_t) * (old_deg_c + 1));
      deg_b = old_deg_c;
      last = delta;
      shift = 1;
    } else {
      ++shift;
    }
  }
  int kept = L < kLocatorSize ? L + 1 : kLocatorSize;
  for (int i = 0; i < kept; ++i) locator[i] = i <= deg_c ? c[i] : 0;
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
      small_roots(lam, *sf, roots, &count);  // a quadratic may have no root in the field
    } else {
      // x^(2^i) mod Lambda for i = 0 .. m; x^(2^m) - x has every element of
      // the field as a simple root, so its gcd with Lambda keeps the
      // distinct roots in the field.
      Modulus md = modulus_of(lam, f);
      const Squarer sq(lam, md, f);
      Chain chain;
      Poly x;
      x.deg = 1;
      x.c[0] = 0;
      x.c[1] = 1;
      for (int i = 0; i < f.m; ++i) {
        chain.deg[i] = x.deg;
        for (int j = 0; j <= x.deg; ++j) chain.c[i][j] = x.c[j];
        sq.square(x, f);
      }
      x.c[1] ^= 1;
      x.deg = std::max(x.deg, 1);
      x.trim();
      if (x.deg < 0) {
        if (!split(lam, chain, lam.deg, *sf, roots, &count)) return -1;
      } else {
        Poly g = gcd(lam, x, f);
        if (!split(g, chain, lam.deg, *sf, roots, &count) && g.deg > 2) return -1;
      }
    }
  }
  int found = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t l = f.log[roots[i]];
    uint32_t q = l == 0 ? 0 : f.n - l;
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
  if (d == 1 && locator[0] != 0 && nbits <= f.n) {
    // The single root lambda_0 / lambda_1.
    uint32_t l = f.log[gf_div_tab(locator[0], locator[1], f)];
    uint32_t q = l == 0 ? 0 : f.n - l;
    if (q >= nbits) return 0;
    positions[0] = nbits - 1 - q;
    return 1;
  }
  uint64_t search_cost = nbits * uint64_t(nonzero_terms(locator, degree));
  uint64_t factor_cost = d <= 2 ? 0 : 3 * uint64_t(f.m) * d * d;
  if (factor_cost < search_cost) {
    int found = bch_factor_locator(locator, degree, nbits, sf, positions);
    if (found >= 0) return found;
  }
  return bch_chien_search_tables(locator, degree, nbits, sf, positions);
}

}  // namespace dunor::detail
