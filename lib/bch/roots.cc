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
// Finding the roots: closed forms up to degree 4, the Berlekamp trace
// method above that.
// - degree 1: x = lambda_0 / lambda_1;
// - degree 2: x = a y with y^2 + y = b / a^2 for the monic x^2 + a x + b,
//   solved through the field's basis of the image of y -> y^2 + y (a = 0:
//   the double root sqrt(b));
// - degrees 3 and 4 become an affine equation y^4 + p y^2 + q y = r. Its
//   left side is GF(2)-linear in y, so with the bits of y as coordinates
//   (alpha^i is bit i for i < m) it is an m x m matrix over GF(2) whose
//   column i is its value at alpha^i; elimination on m-bit words gives the
//   solutions y0 + kernel, each one a distinct root. The cubic
//   x^3 + a x^2 + b x + c becomes y^3 + p y + q by x = y + a (p = a^2 + b,
//   q = a b + c); times y that is y^4 + p y^2 + q y = 0, whose kernel holds
//   0 and, when q != 0, exactly the cubic's roots (q = 0: y (y^2 + p)).
//   The quartic x^4 + a x^3 + b x^2 + c x + d is affine when a = 0;
//   otherwise x = y + e with e^2 = c / a removes the linear term, leaving
//   y^4 + a y^3 + (a e + b) y^2 + P with P = Lambda(e), and y = 1 / z turns
//   that (P != 0) into z^4 + (a e + b) / P z^2 + a / P z = 1 / P (P = 0: y = 0
//   and the roots of y^2 + a y + a e + b).
// - higher: G = gcd(Lambda, x^(2^m) - x) keeps exactly the distinct roots in
//   the field; for beta = alpha^0, alpha^1, ..., gcd(G, Tr(beta x)) with
//   Tr(y) = y + y^2 + ... + y^(2^(m-1)) (mod G) gathers the roots whose
//   trace of beta x is 0, splitting G; since distinct elements differ in
//   some trace Tr(alpha^k .), the splits end in factors of degree 4 or less,
//   which the closed forms finish.
// The cost is about m d^2 products per word instead of N d for the search,
// so short words keep the (table-driven) search. Most of those products
// square modulo Lambda (the chain x^(2^i) mod Lambda) and sum the traces:
// where the processor multiplies without carries, they are done so, summed
// unreduced and reduced once per coefficient, without the field's tables;
// the table form stays as the portable one.
#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
#include <immintrin.h>
#endif

#include "bch/core_internal.h"
#include "bch/decoder.h"
#include "bch/field_ops.h"
#include "bch/locator.h"
#include "support/cpu.h"

namespace dunor::detail {
namespace {

constexpr int LOCATOR_SIZE = BCH_MAX_LOCATOR_DEGREE + 1;
constexpr int POLY_SIZE = 2 * BCH_MAX_LOCATOR_DEGREE + 2;
// Factors up to this degree get their roots in closed form.
constexpr int CLOSED_DEGREE = 4;
// The logarithm of a zero coefficient in tables kept in logarithms.
constexpr uint32_t NO_LOG = 0xFFFFFFFFu;

// s mod n for s < 2n. The reduction is taken about half the time, so as a
// branch it would be mispredicted; the minimum picks s - n exactly when it
// did not wrap.
inline uint32_t mod_n(uint32_t s, uint32_t n) {
  return std::min(s, s - n);
}

// A polynomial over GF(2^m) of degree at most 32: coefficients c[0..deg],
// deg = -1 for zero. Coefficients above deg are not kept (and not cleared:
// the root finder makes many of these per word).
struct Poly {
  int deg = -1;
  uint32_t c[LOCATOR_SIZE];

  void trim() {
    while (deg >= 0 && c[deg] == 0) --deg;
  }
};

// dst = src, copying only the coefficients in use (most polynomials here
// are far below the 33 that a Poly holds).
inline void assign(Poly& dst, const Poly& src) {
  dst.deg = src.deg;
  for (int i = 0; i <= src.deg; ++i) dst.c[i] = src.c[i];
}

void make_monic(Poly& a, const GaloisField& f) {
  if (a.deg < 0 || a.c[a.deg] == 1) return;
  const uint32_t inv_lead = f.n - f.log[a.c[a.deg]];
  for (int i = 0; i < a.deg; ++i)
    if (a.c[i] != 0) a.c[i] = f.exp[mod_n(f.log[a.c[i]] + inv_lead, f.n)];
  a.c[a.deg] = 1;
}

// A modulus g of degree >= 1, not necessarily monic: its nonzero lower
// coefficients as (index, log(g_i / g_deg)) pairs, so that a reduction step
// costs one product per term and no division.
struct Modulus {
  int deg = 0;
  int terms = 0;
  int index[LOCATOR_SIZE];
  uint32_t log_c[LOCATOR_SIZE];
};

void modulus_into(const Poly& g, const GaloisField& f, Modulus& md) {
  md.deg = g.deg;
  md.terms = 0;
  const uint32_t inv_lead = f.n - f.log[g.c[g.deg]];  // 1 .. n
  for (int i = 0; i < g.deg; ++i) {
    if (g.c[i] == 0) continue;
    md.index[md.terms] = i;
    md.log_c[md.terms++] = mod_n(f.log[g.c[i]] + inv_lead, f.n);
  }
}

Modulus modulus_of(const Poly& g, const GaloisField& f) {
  Modulus md;
  modulus_into(g, f, md);
  return md;
}

// a (coefficients 0 .. deg_a) mod g, in place; returns the new degree. With
// quotient given (and g monic), the quotient's coefficients are written to
// quotient[0 .. deg_a - deg g].
int reduce(uint32_t* a, int deg_a, const Modulus& g, const GaloisField& f,
           uint32_t* quotient = nullptr) {
  const int d = g.deg;
  const uint32_t* exp = f.exp;
  const uint32_t n = f.n;
  for (int k = deg_a; k >= d; --k) {
    const uint32_t c = a[k];
    if (quotient) quotient[k - d] = c;
    if (c == 0) continue;
    a[k] = 0;
    const uint32_t lc = f.log[c];
    uint32_t* base = a + (k - d);
    for (int j = 0; j < g.terms; ++j) base[g.index[j]] ^= exp[mod_n(lc + g.log_c[j], n)];
  }
  int deg = deg_a < d ? deg_a : d - 1;
  while (deg >= 0 && a[deg] == 0) --deg;
  return deg;
}

// Squaring modulo a fixed monic g of degree d >= 3: a^2 = sum_j a_j^2 x^(2j),
// where the terms j < d/2 need no reduction and x^(2j) mod g for the others
// is kept in logarithms (NO_LOG for a zero coefficient). Half the products
// of squaring then reducing.
struct Squarer {
  int deg = 0;
  int half = 0;                                                    // first j with 2j >= deg
  uint32_t log_q[BCH_MAX_LOCATOR_DEGREE][BCH_MAX_LOCATOR_DEGREE];  // [j - half][i]

  Squarer(const Poly& g, const Modulus& md, const GaloisField& f)
      : deg(g.deg), half((g.deg + 1) / 2) {
    uint32_t r[POLY_SIZE] = {};
    r[2 * half] = 1;
    int rdeg = reduce(r, 2 * half, md, f);
    for (int j = half; j < deg; ++j) {
      for (int i = 0; i < deg; ++i)
        log_q[j - half][i] = i <= rdeg && r[i] != 0 ? f.log[r[i]] : NO_LOG;
      // times x^2
      for (int i = rdeg; i >= 0; --i) r[i + 2] = r[i];
      r[0] = r[1] = 0;
      rdeg = reduce(r, rdeg + 2, md, f);
    }
  }

  void square(Poly& a, const GaloisField& f) const {
    const uint32_t* exp = f.exp;
    const uint32_t* log = f.log;
    const uint32_t n = f.n;
    uint32_t s[LOCATOR_SIZE];
    for (int i = 0; i < deg; ++i) s[i] = 0;
    for (int j = 0; j <= a.deg && j < half; ++j) s[2 * j] = gf_square_tab(a.c[j], f);
    for (int j = half; j <= a.deg; ++j) {
      const uint32_t v = a.c[j];
      if (v == 0) continue;
      const uint32_t la = mod_n(2 * log[v], n);
      const uint32_t* row = log_q[j - half];
      for (int i = 0; i < deg; ++i) {
        if (row[i] == NO_LOG) continue;  // rare: taken or not, predicted
        s[i] ^= exp[mod_n(la + row[i], n)];
      }
    }
    int d = deg - 1;
    while (d >= 0 && s[d] == 0) --d;
    for (int i = 0; i <= d; ++i) a.c[i] = s[i];
    a.deg = d;
  }
};

// Monic gcd of a and b (b not zero). The remainders are not made monic on
// the way: the moduli carry their leading coefficient.
Poly gcd(const Poly& a0, const Poly& b0, const GaloisField& f) {
  Poly p[2] = {a0, b0};
  int a = 0, b = 1;
  while (p[b].deg >= 1) {
    p[a].deg = reduce(p[a].c, p[a].deg, modulus_of(p[b], f), f);
    std::swap(a, b);
  }
  if (p[b].deg == 0) {
    Poly one;
    one.deg = 0;
    one.c[0] = 1;
    return one;
  }
  make_monic(p[a], f);
  return p[a];
}

// a / b for monic b dividing a.
Poly divide_exact(const Poly& a, const Poly& b, const GaloisField& f) {
  Poly r, q;
  assign(r, a);
  q.deg = a.deg - b.deg;
  reduce(r.c, r.deg, modulus_of(b, f), f, q.c);
  q.trim();
  return q;
}

uint32_t gf_sqrt_tab(uint32_t v, const GaloisField& f) {
  if (v == 0) return 0;
  const uint32_t l = f.log[v];
  return f.exp[(l % 2 == 0 ? l : l + f.n) / 2];  // n is odd
}

// Roots of a monic x^2 + a x + b with b != 0; returns their count (0 to 2).
int quadratic_roots(uint32_t a, uint32_t b, const BchSharedField& sf, uint32_t* roots) {
  const GaloisField& f = sf.field;
  if (a == 0) {
    roots[0] = gf_sqrt_tab(b, f);  // x^2 = b: one (double) root
    return 1;
  }
  uint32_t c = gf_div_tab(b, gf_square_tab(a, f), f);
  uint32_t y = 0;
  // Without branches: the bits of c are random, so the tests would be
  // mispredicted. A missing basis vector (0) leaves its bit in c.
  for (int bit = f.m - 1; bit >= 0; --bit) {
    const uint32_t take = 0 - ((c >> bit) & 1);
    c ^= sf.quad_image[bit] & take;
    y ^= sf.quad_preimage[bit] & take;
  }
  if (c != 0) return 0;  // trace 1: no root in the field
  roots[0] = gf_mul_tab(a, y, f);
  roots[1] = gf_mul_tab(a, y ^ 1, f);
  return 2;
}

// The solutions y of y^4 + p y^2 + q y = r, written to out; returns their
// count: 0, 1, 2 or 4 (a polynomial of degree 4 has at most 4 roots, so the
// kernel has dimension 2 or less).
//
// Column i, the map's value at alpha^i, is held with its preimage alpha^i
// in the upper half of a 64-bit word, so one XOR keeps both in step.
int affine_solutions(uint32_t p, uint32_t q, uint32_t r, const GaloisField& f, uint32_t* out) {
  const int m = f.m;
  const uint32_t n = f.n;
  const uint32_t* exp = f.exp;
  const uint32_t lp = p != 0 ? f.log[p] : 0, mask_p = p != 0 ? ~0u : 0;
  const uint32_t lq = q != 0 ? f.log[q] : 0, mask_q = q != 0 ? ~0u : 0;
  uint64_t col[BCH_MAX_M];
  for (int i = 0; i < m; ++i) {
    // 4i < n for every field here: no reduction of the powers themselves.
    const uint32_t v =
        exp[4 * i] ^ (exp[mod_n(lp + 2 * i, n)] & mask_p) ^ (exp[mod_n(lq + i, n)] & mask_q);
    col[i] = v | (uint64_t{1} << (32 + i));
  }
  // Forward elimination, one column at a time: a column's highest value
  // bit b makes it the pivot of b, and b is cleared from every later
  // column (XORs without branches, independent of each other). A column
  // that arrives at 0 has a kernel vector as its preimage. pivot[b] has no
  // value bits above b, so the solve can go from the top bit down.
  uint64_t pivot[BCH_MAX_M] = {};
  uint32_t kernel[2] = {};
  int nk = 0;
  for (int i = 0; i < m; ++i) {
    const uint64_t v = col[i];
    if (uint32_t(v) == 0) {
      if (nk < 2) kernel[nk++] = uint32_t(v >> 32);
      continue;
    }
    const int b = 31 - __builtin_clz(uint32_t(v));
    pivot[b] = v;
    for (int j = i + 1; j < m; ++j) col[j] ^= v & (0 - ((col[j] >> b) & 1));
  }
  uint64_t acc = r;
  for (int b = m - 1; b >= 0; --b) acc ^= pivot[b] & (0 - ((acc >> b) & 1));
  if (uint32_t(acc) != 0) return 0;  // r is not in the image
  out[0] = uint32_t(acc >> 32);
  int count = 1;
  for (int k = 0; k < nk; ++k) {
    for (int j = 0; j < count; ++j) out[count + j] = out[j] ^ kernel[k];
    count *= 2;
  }
  return count;
}

// Roots of a monic x^3 + a x^2 + b x + c with c != 0; returns their count
// (0 to 3).
int cubic_roots(uint32_t a, uint32_t b, uint32_t c, const GaloisField& f, uint32_t* roots) {
  const uint32_t p = gf_square_tab(a, f) ^ b;
  const uint32_t q = gf_mul_tab(a, b, f) ^ c;
  int count = 0;
  if (q == 0) {
    // y (y^2 + p): y = 0 and the double root sqrt(p), one root when p = 0.
    roots[count++] = a;
    if (p != 0) roots[count++] = gf_sqrt_tab(p, f) ^ a;
    return count;
  }
  uint32_t ys[4];
  const int k = affine_solutions(p, q, 0, f, ys);
  for (int i = 0; i < k; ++i)
    if (ys[i] != 0) roots[count++] = ys[i] ^ a;
  return count;
}

// Roots of a monic x^4 + a x^3 + b x^2 + c x + d with d != 0; returns
// their count (0 to 4).
int quartic_roots(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const BchSharedField& sf,
                  uint32_t* roots) {
  const GaloisField& f = sf.field;
  if (a == 0) return affine_solutions(b, c, d, f, roots);
  const uint32_t e = gf_sqrt_tab(gf_div_tab(c, a, f), f);
  uint32_t value = e ^ a;  // Horner: the quartic at e
  value = gf_mul_tab(value, e, f) ^ b;
  value = gf_mul_tab(value, e, f) ^ c;
  value = gf_mul_tab(value, e, f) ^ d;
  const uint32_t b2 = gf_mul_tab(a, e, f) ^ b;  // y^2 coefficient after x = y + e
  int count = 0;
  if (value == 0) {
    // y^2 (y^2 + a y + b2): y = 0, and y = a when b2 = 0.
    roots[count++] = e;
    if (b2 == 0) {
      roots[count++] = a ^ e;
      return count;
    }
    uint32_t ys[2];
    const int k = quadratic_roots(a, b2, sf, ys);
    for (int i = 0; i < k; ++i) roots[count++] = ys[i] ^ e;
    return count;
  }
  // y = 1/z: z^4 + (b2 / value) z^2 + (a / value) z = 1 / value, z != 0.
  const uint32_t inv = gf_div_tab(1, value, f);
  uint32_t zs[4];
  const int k = affine_solutions(gf_mul_tab(b2, inv, f), gf_mul_tab(a, inv, f), inv, f, zs);
  for (int i = 0; i < k; ++i) roots[count++] = gf_div_tab(1, zs[i], f) ^ e;
  return count;
}

// Degrees 0 to 4 in closed form: appends the distinct roots of the monic g
// (whose constant term is not 0) and returns whether there are as many as
// its degree.
bool small_roots(const Poly& g, const BchSharedField& sf, uint32_t* roots, int* count) {
  int k = 0;
  uint32_t* out = roots + *count;
  switch (g.deg) {
    case 1:
      out[0] = g.c[0];
      k = 1;
      break;
    case 2:
      k = quadratic_roots(g.c[1], g.c[0], sf, out);
      break;
    case 3:
      k = cubic_roots(g.c[2], g.c[1], g.c[0], sf.field, out);
      break;
    case 4:
      k = quartic_roots(g.c[3], g.c[2], g.c[1], g.c[0], sf, out);
      break;
    default:
      break;
  }
  *count += k;
  return k == std::max(g.deg, 0);
}

// x^(2^i) mod Lambda for i = 0 .. m - 1: the trace of beta x mod Lambda is
// then sum_i beta^(2^i) x^(2^i), m * deg Lambda products, and its remainder
// modulo any factor of Lambda is the trace modulo that factor.
struct Chain {
  int deg[BCH_MAX_M];
  uint32_t c[BCH_MAX_M][LOCATOR_SIZE];
  uint32_t log_c[BCH_MAX_M][LOCATOR_SIZE];  // table form only; NO_LOG for 0
  // Carry-less form for m up to 16: coefficients 2k and 2k + 1 in one word
  // (bits 0 and 32 up), 0 above the degree.
  uint64_t pair[BCH_MAX_M][BCH_MAX_LOCATOR_DEGREE / 2];
};

// Fills the chain of the monic lam (degree >= 5) and sets last to
// x^(2^m) mod lam.
using ChainBuild = void (*)(const Poly& lam, const GaloisField& f, Chain& chain, Poly& last);
// Tr(alpha^k x) mod the chain's modulus (of degree chain_deg), k < m.
using ChainTrace = void (*)(const Chain& chain, int chain_deg, int k, const GaloisField& f,
                            Poly& tr);

void chain_build_tables(const Poly& lam, const GaloisField& f, Chain& chain, Poly& last) {
  const Squarer sq(lam, modulus_of(lam, f), f);
  Poly& x = last;
  x.deg = 1;
  x.c[0] = 0;
  x.c[1] = 1;
  for (int i = 0; i < f.m; ++i) {
    chain.deg[i] = x.deg;
    for (int j = 0; j <= x.deg; ++j) {
      chain.c[i][j] = x.c[j];
      chain.log_c[i][j] = x.c[j] != 0 ? f.log[x.c[j]] : NO_LOG;
    }
    sq.square(x, f);
  }
}

void chain_trace_tables(const Chain& chain, int chain_deg, int k, const GaloisField& f, Poly& tr) {
  tr.deg = chain_deg - 1;
  for (int j = 0; j <= tr.deg; ++j) tr.c[j] = 0;
  const uint32_t* exp = f.exp;
  const uint32_t n = f.n;
  uint32_t e = uint32_t(k);  // log of beta^(2^i), beta = alpha^k
  for (int i = 0; i < f.m; ++i) {
    const uint32_t* lc = chain.log_c[i];
    for (int j = 0; j <= chain.deg[i]; ++j)
      if (lc[j] != NO_LOG) tr.c[j] ^= exp[mod_n(e + lc[j], n)];
    e = mod_n(2 * e, n);
  }
  tr.trim();
}

#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
// The chain by carry-less multiplication. Its products are a scalar times a
// row held fixed (x^(2j) mod Lambda, or the chain's entries), so the
// unreduced 2m - 1 bit products of one coefficient are summed first and
// reduced once, by Barrett's rule: with mu = x^(2m) / P, the quotient of v
// (degree below 2m - 1) by P is (v / x^m) mu / x^m, exact for polynomials.
// No tables are touched: the field's 2^m-entry tables cost a cache miss per
// product once m passes 13 or so.
struct ClmulField {
  int m;
  uint64_t poly;
  uint64_t mu;
};

ClmulField clmul_field(const GaloisField& f) {
  ClmulField cf{f.m, f.poly, 0};
  uint64_t num = uint64_t{1} << (2 * f.m);
  for (int b = 2 * f.m; b >= f.m; --b) {
    if (!((num >> b) & 1)) continue;
    num ^= cf.poly << (b - f.m);
    cf.mu |= uint64_t{1} << (b - f.m);
  }
  return cf;
}

// Values stay in vector registers: moving each operand in and each product
// out of a general register costs more than the product.
#define DUNOR_CLMUL __attribute__((target("pclmul,sse4.1")))

DUNOR_CLMUL inline __m128i clmul(__m128i a, __m128i b) {
  return _mm_clmulepi64_si128(a, b, 0x00);
}

// v (degree below 2m - 1, low quadword) mod P.
DUNOR_CLMUL inline __m128i clmul_reduce(__m128i v, __m128i mu, __m128i poly, __m128i shift) {
  const __m128i q = _mm_srl_epi64(clmul(_mm_srl_epi64(v, shift), mu), shift);
  return _mm_xor_si128(v, clmul(q, poly));  // exact: the bits from m up are 0
}

DUNOR_CLMUL inline __m128i v128(uint32_t x) {
  return _mm_cvtsi32_si128(int(x));
}

DUNOR_CLMUL inline uint32_t u32(__m128i x) {
  return uint32_t(_mm_cvtsi128_si32(x));
}

// Both halves of a pair of sums (bits 0 and 32 up, each of degree below
// 2m - 1) mod P: the shifted halves are masked so that they stay apart.
struct PairReducer {
  __m128i mu, poly, shift, high_mask;
  uint64_t elem;
};

DUNOR_CLMUL inline PairReducer pair_reducer(const ClmulField& cf) {
  const uint64_t low = (uint64_t{1} << (cf.m - 1)) - 1;
  return {_mm_cvtsi64_si128(int64_t(cf.mu)), _mm_cvtsi64_si128(int64_t(cf.poly)),
          _mm_cvtsi32_si128(cf.m), _mm_cvtsi64_si128(int64_t(low | low << 32)),
          (uint64_t{1} << cf.m) - 1};
}

DUNOR_CLMUL inline void reduce_pair(__m128i v, const PairReducer& pr, uint32_t* out) {
  const __m128i q = _mm_and_si128(
      _mm_srl_epi64(clmul(_mm_and_si128(_mm_srl_epi64(v, pr.shift), pr.high_mask), pr.mu),
                    pr.shift),
      pr.high_mask);
  const uint64_t r = uint64_t(_mm_cvtsi128_si64(_mm_xor_si128(v, clmul(q, pr.poly))));
  out[0] = uint32_t(r & pr.elem);
  out[1] = uint32_t((r >> 32) & pr.elem);
}

// x^(2j) mod lam for j = half .. d - 1 (half = (d + 1) / 2), by the tables:
// rows[j - half][i], zero-filled to d coefficients.
void squaring_rows(const Poly& lam, const GaloisField& f,
                   uint32_t (*rows)[BCH_MAX_LOCATOR_DEGREE + 1]) {
  const Modulus md = modulus_of(lam, f);
  const int d = lam.deg, half = (d + 1) / 2;
  uint32_t r[POLY_SIZE] = {};
  r[2 * half] = 1;
  int rdeg = reduce(r, 2 * half, md, f);
  for (int j = half; j < d; ++j) {
    for (int i = 0; i <= d; ++i) rows[j - half][i] = i <= rdeg ? r[i] : 0;
    for (int i = rdeg; i >= 0; --i) r[i + 2] = r[i];
    r[0] = r[1] = 0;
    rdeg = reduce(r, rdeg + 2, md, f);
  }
}

// One element per product: for m above 16, where a product takes up to 43
// bits.
DUNOR_CLMUL void chain_build_clmul_single(const Poly& lam, const GaloisField& f, Chain& chain,
                                          Poly& last) {
  const ClmulField cf = clmul_field(f);
  const __m128i mu = _mm_cvtsi64_si128(int64_t(cf.mu)), poly = _mm_cvtsi64_si128(int64_t(cf.poly));
  const __m128i shift = _mm_cvtsi32_si128(f.m);
  const int d = lam.deg, half = (d + 1) / 2;
  uint32_t rows32[BCH_MAX_LOCATOR_DEGREE][BCH_MAX_LOCATOR_DEGREE + 1];
  squaring_rows(lam, f, rows32);
  __m128i rows[BCH_MAX_LOCATOR_DEGREE][BCH_MAX_LOCATOR_DEGREE];
  for (int j = half; j < d; ++j)
    for (int i = 0; i < d; ++i) rows[j - half][i] = v128(rows32[j - half][i]);
  __m128i x[BCH_MAX_LOCATOR_DEGREE];
  for (int k = 0; k < d; ++k) x[k] = _mm_setzero_si128();
  x[1] = v128(1);
  int deg = 1;
  for (int i = 0; i < f.m; ++i) {
    chain.deg[i] = deg;
    for (int j = 0; j <= deg; ++j) chain.c[i][j] = u32(x[j]);
    __m128i acc[BCH_MAX_LOCATOR_DEGREE];
    for (int k = 0; k < d; ++k) acc[k] = _mm_setzero_si128();
    for (int j = 0; j <= deg && j < half; ++j) acc[2 * j] = clmul(x[j], x[j]);
    for (int j = half; j <= deg; ++j) {
      const __m128i sq = clmul_reduce(clmul(x[j], x[j]), mu, poly, shift);
      const __m128i* row = rows[j - half];
      for (int k = 0; k < d; ++k) acc[k] = _mm_xor_si128(acc[k], clmul(sq, row[k]));
    }
    deg = -1;
    for (int k = 0; k < d; ++k) {
      x[k] = clmul_reduce(acc[k], mu, poly, shift);
      if (u32(x[k]) != 0) deg = k;
    }
  }
  last.deg = deg;
  for (int k = 0; k <= deg; ++k) last.c[k] = u32(x[k]);
}

// Two elements per product for m up to 16: coefficients 2k and 2k + 1 of a
// row share a 64-bit word (bits 0 and 32 up), and a scalar times the word
// gives both products, at most 31 bits each, side by side; sums and the
// Barrett step keep the two halves apart (the shifted halves are masked).
constexpr int LOCATOR_PAIRS = BCH_MAX_LOCATOR_DEGREE / 2;

struct PairSquarer {
  int d, half, pairs;
  ClmulField cf;
  // rows[j - half][k]: pair k of x^(2j) mod lam.
  uint64_t rows[BCH_MAX_LOCATOR_DEGREE][LOCATOR_PAIRS];

  PairSquarer(const Poly& lam, const GaloisField& f)
      : d(lam.deg), half((lam.deg + 1) / 2), pairs((lam.deg + 1) / 2), cf(clmul_field(f)) {
    uint32_t rows32[BCH_MAX_LOCATOR_DEGREE][BCH_MAX_LOCATOR_DEGREE + 1];
    squaring_rows(lam, f, rows32);  // coefficient d is 0: an odd d pads its last pair
    for (int j = half; j < d; ++j) {
      for (int k = 0; k < pairs; ++k)
        rows[j - half][k] = rows32[j - half][2 * k] | uint64_t(rows32[j - half][2 * k + 1]) << 32;
    }
  }
};

DUNOR_CLMUL void chain_build_clmul_pairs(const Poly& lam, const GaloisField& f, Chain& chain,
                                         Poly& last) {
  const PairSquarer ps(lam, f);
  const int m = f.m;
  const __m128i mu = _mm_cvtsi64_si128(int64_t(ps.cf.mu));
  const __m128i poly = _mm_cvtsi64_si128(int64_t(ps.cf.poly));
  const __m128i shift = _mm_cvtsi32_si128(m);
  const PairReducer pr = pair_reducer(ps.cf);
  uint32_t x[BCH_MAX_LOCATOR_DEGREE + 1] = {};
  x[1] = 1;
  int deg = 1;
  for (int i = 0; i < m; ++i) {
    chain.deg[i] = deg;
    for (int j = 0; j <= deg; ++j) chain.c[i][j] = x[j];
    for (int k = 0; k < ps.pairs; ++k) chain.pair[i][k] = x[2 * k] | uint64_t(x[2 * k + 1]) << 32;
    // x_j^2 lands on coefficient 2j, the lower half of pair j.
    __m128i acc[LOCATOR_PAIRS];
    for (int k = 0; k < ps.pairs; ++k) acc[k] = _mm_setzero_si128();
    for (int j = 0; j <= deg && j < ps.half; ++j) acc[j] = clmul(v128(x[j]), v128(x[j]));
    for (int j = ps.half; j <= deg; ++j) {
      const __m128i xj = v128(x[j]);
      const __m128i sq = clmul_reduce(clmul(xj, xj), mu, poly, shift);
      const uint64_t* row = ps.rows[j - ps.half];
      for (int k = 0; k < ps.pairs; ++k)
        acc[k] = _mm_xor_si128(acc[k], clmul(sq, _mm_cvtsi64_si128(int64_t(row[k]))));
    }
    deg = -1;
    for (int k = 0; k < ps.pairs; ++k) {
      reduce_pair(acc[k], pr, x + 2 * k);
      if (x[2 * k] != 0) deg = 2 * k;
      if (x[2 * k + 1] != 0) deg = 2 * k + 1;
    }
    deg = std::min(deg, ps.d - 1);  // the padding of an odd d stays 0
  }
  last.deg = deg;
  for (int k = 0; k <= deg; ++k) last.c[k] = x[k];
}

DUNOR_CLMUL void chain_build_clmul(const Poly& lam, const GaloisField& f, Chain& chain,
                                   Poly& last) {
  if (f.m <= 16)
    chain_build_clmul_pairs(lam, f, chain, last);
  else
    chain_build_clmul_single(lam, f, chain, last);
}

DUNOR_CLMUL void chain_trace_clmul(const Chain& chain, int chain_deg, int k, const GaloisField& f,
                                   Poly& tr) {
  const ClmulField cf = clmul_field(f);
  if (f.m <= 16) {
    // The chain's pairs (built for these fields): two products at a time.
    const PairReducer pr = pair_reducer(cf);
    const int pairs = (chain_deg + 1) / 2;
    __m128i acc[BCH_MAX_LOCATOR_DEGREE / 2];
    for (int p = 0; p < pairs; ++p) acc[p] = _mm_setzero_si128();
    uint32_t e = uint32_t(k);  // log of beta^(2^i), beta = alpha^k
    for (int i = 0; i < f.m; ++i) {
      const __m128i beta = v128(f.exp[e]);
      const uint64_t* c = chain.pair[i];
      for (int p = 0; p <= chain.deg[i] / 2; ++p)
        acc[p] = _mm_xor_si128(acc[p], clmul(beta, _mm_cvtsi64_si128(int64_t(c[p]))));
      e = mod_n(2 * e, f.n);
    }
    uint32_t out[BCH_MAX_LOCATOR_DEGREE + 1];
    for (int p = 0; p < pairs; ++p) reduce_pair(acc[p], pr, out + 2 * p);
    tr.deg = chain_deg - 1;
    for (int j = 0; j <= tr.deg; ++j) tr.c[j] = out[j];
    tr.trim();
    return;
  }
  const __m128i mu = _mm_cvtsi64_si128(int64_t(cf.mu)), poly = _mm_cvtsi64_si128(int64_t(cf.poly));
  const __m128i shift = _mm_cvtsi32_si128(f.m);
  __m128i acc[BCH_MAX_LOCATOR_DEGREE];
  for (int j = 0; j < chain_deg; ++j) acc[j] = _mm_setzero_si128();
  uint32_t e = uint32_t(k);  // log of beta^(2^i), beta = alpha^k
  for (int i = 0; i < f.m; ++i) {
    const __m128i beta = v128(f.exp[e]);
    const uint32_t* c = chain.c[i];
    for (int j = 0; j <= chain.deg[i]; ++j) acc[j] = _mm_xor_si128(acc[j], clmul(beta, v128(c[j])));
    e = mod_n(2 * e, f.n);
  }
  tr.deg = chain_deg - 1;
  for (int j = 0; j <= tr.deg; ++j) tr.c[j] = u32(clmul_reduce(acc[j], mu, poly, shift));
  tr.trim();
}

#undef DUNOR_CLMUL
#endif

struct ChainOps {
  ChainBuild build;
  ChainTrace trace;
};

ChainOps choose_chain_ops() {
#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)
  const CpuFeatures& cpu = cpu_features();
  if (cpu.pclmul && cpu.sse41) return {chain_build_clmul, chain_trace_clmul};
#endif
  return {chain_build_tables, chain_trace_tables};
}

// Chosen once, at the first locator factored.
const ChainOps& chain_ops() {
  static const ChainOps ops = choose_chain_ops();
  return ops;
}

// t mod each of the count factors (count at most 7, each of degree 1 or
// more), into out. Each remainder is a chain of dependent steps (the next
// leading coefficient needs the last step's sums, and its logarithm a
// table look-up); the steps of the factors are taken in turn, so that the
// chains overlap.
void reduce_by_each(const Poly& t, const Poly* factors, int count, const GaloisField& f,
                    Poly* out) {
  constexpr int MAX_FACTORS = BCH_MAX_LOCATOR_DEGREE / (CLOSED_DEGREE + 1) + 1;
  Modulus md[MAX_FACTORS];
  int low = t.deg + 1;
  for (int w = 0; w < count; ++w) {
    modulus_into(factors[w], f, md[w]);
    assign(out[w], t);
    low = std::min(low, md[w].deg);
  }
  const uint32_t* exp = f.exp;
  const uint32_t* log = f.log;
  const uint32_t n = f.n;
  for (int k = t.deg; k >= low; --k) {
    for (int w = 0; w < count; ++w) {
      const Modulus& g = md[w];
      if (k < g.deg) continue;
      uint32_t* a = out[w].c;
      const uint32_t c = a[k];
      if (c == 0) continue;
      a[k] = 0;
      const uint32_t lc = log[c];
      uint32_t* base = a + (k - g.deg);
      for (int j = 0; j < g.terms; ++j) base[g.index[j]] ^= exp[mod_n(lc + g.log_c[j], n)];
    }
  }
  for (int w = 0; w < count; ++w) {
    Poly& r = out[w];
    if (r.deg >= md[w].deg) r.deg = md[w].deg - 1;
    r.trim();
  }
}

// The monic gcd of a[w] and b[w] (b[w] of degree 1 or more) for each of
// the count pairs, into out. As with the remainders above, the Euclidean
// steps of the pairs are taken in turn so that their chains of dependent
// look-ups overlap.
void gcd_each(const Poly* const* a, const Poly* const* b, int count, const GaloisField& f,
              Poly* out) {
  constexpr int MAX_FACTORS = BCH_MAX_LOCATOR_DEGREE / (CLOSED_DEGREE + 1) + 1;
  struct State {
    Poly p[2];
    int ia, ib;  // p[ia] mod p[ib] is being formed
    int k;       // next leading index of p[ia] to clear
    bool done;
    Modulus md;
  };
  State st[MAX_FACTORS];
  const uint32_t* exp = f.exp;
  const uint32_t* log = f.log;
  const uint32_t n = f.n;
  // Begins the next step of s, or ends it when the divisor is constant.
  auto begin = [&](State& s) {
    const Poly& d = s.p[s.ib];
    if (d.deg < 1) {
      s.done = true;
      return;
    }
    modulus_into(d, f, s.md);
    s.k = s.p[s.ia].deg;
  };
  int active = 0;
  for (int w = 0; w < count; ++w) {
    State& s = st[w];
    assign(s.p[0], *a[w]);
    assign(s.p[1], *b[w]);
    s.ia = 0;
    s.ib = 1;
    s.done = false;
    begin(s);
    active += !s.done;
  }
  while (active > 0) {
    for (int w = 0; w < count; ++w) {
      State& s = st[w];
      if (s.done) continue;
      Poly& r = s.p[s.ia];
      if (s.k >= s.md.deg) {
        const uint32_t c = r.c[s.k];
        if (c != 0) {
          r.c[s.k] = 0;
          const uint32_t lc = log[c];
          uint32_t* base = r.c + (s.k - s.md.deg);
          for (int j = 0; j < s.md.terms; ++j)
            base[s.md.index[j]] ^= exp[mod_n(lc + s.md.log_c[j], n)];
        }
        --s.k;
        continue;
      }
      if (r.deg >= s.md.deg) r.deg = s.md.deg - 1;
      r.trim();
      std::swap(s.ia, s.ib);
      begin(s);
      active -= s.done;
    }
  }
  for (int w = 0; w < count; ++w) {
    State& s = st[w];
    if (s.p[s.ib].deg == 0) {
      out[w].deg = 0;
      out[w].c[0] = 1;
    } else {
      assign(out[w], s.p[s.ia]);
      make_monic(out[w], f);
    }
  }
}

// Appends the roots of g, a monic product of distinct linear factors that
// divides the chain's modulus (of degree chain_deg). Each round takes one
// beta = alpha^k and splits every factor left of degree 5 or more by
// gcd(F, Tr(beta x) mod F). Returns false if some factor would not split
// (cannot happen for such g).
bool split(const Poly& g, const Chain& chain, int chain_deg, const BchSharedField& sf,
           uint32_t* roots, int* count) {
  const GaloisField& f = sf.field;
  if (g.deg <= CLOSED_DEGREE) return small_roots(g, sf, roots, count);
  Poly work[2][BCH_MAX_LOCATOR_DEGREE / (CLOSED_DEGREE + 1) + 1];
  int nwork = 1, cur = 0;
  assign(work[0][0], g);
  for (int k = 0; k < f.m && nwork > 0; ++k) {
    Poly tr;
    if (k == 0) {
      // beta = 1: every beta^(2^i) is 1, and the trace is the chain's sum.
      tr.deg = chain_deg - 1;
      for (int j = 0; j <= tr.deg; ++j) tr.c[j] = 0;
      for (int i = 0; i < f.m; ++i)
        for (int j = 0; j <= chain.deg[i]; ++j) tr.c[j] ^= chain.c[i][j];
      tr.trim();
    } else {
      chain_ops().trace(chain, chain_deg, k, f, tr);
    }
    Poly tfs[BCH_MAX_LOCATOR_DEGREE / (CLOSED_DEGREE + 1) + 1];
    reduce_by_each(tr, work[cur], nwork, f, tfs);
    // Only the factors whose remainder is not constant can split.
    Poly hs[BCH_MAX_LOCATOR_DEGREE / (CLOSED_DEGREE + 1) + 1];
    const Poly* facs[BCH_MAX_LOCATOR_DEGREE / (CLOSED_DEGREE + 1) + 1];
    const Poly* rems[BCH_MAX_LOCATOR_DEGREE / (CLOSED_DEGREE + 1) + 1];
    int which[BCH_MAX_LOCATOR_DEGREE / (CLOSED_DEGREE + 1) + 1];
    int ng = 0;
    for (int w = 0; w < nwork; ++w) {
      if (tfs[w].deg < 1) continue;
      facs[ng] = &work[cur][w];
      rems[ng] = &tfs[w];
      which[ng++] = w;
    }
    gcd_each(facs, rems, ng, f, hs);
    int next = 0;
    for (int w = 0, gi = 0; w < nwork; ++w) {
      const Poly& fac = work[cur][w];
      const bool tried = gi < ng && which[gi] == w;
      const Poly& h = tried ? hs[gi++] : fac;
      if (!tried || h.deg < 1 || h.deg >= fac.deg) {
        assign(work[1 - cur][next++], fac);  // not split by this beta
        continue;
      }
      Poly q = divide_exact(fac, h, f);
      for (const Poly* part : {&h, static_cast<const Poly*>(&q)}) {
        if (part->deg <= CLOSED_DEGREE) {
          if (!small_roots(*part, sf, roots, count)) return false;
        } else {
          assign(work[1 - cur][next++], *part);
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
  return bch_locator_from_syndromes(syndromes, t, INT_MAX, false, WideTables(&sf->field), locator);
}

int bch_chien_search_tables(const uint32_t* locator, int degree, uint64_t nbits,
                            const BchSharedField* sf, uint64_t* positions) {
  return bch_chien_roots(locator, degree, nbits, WideTables(&sf->field), positions);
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
  uint32_t roots[LOCATOR_SIZE];
  int count = 0;
  if (lam.deg >= 1) {
    make_monic(lam, f);
    if (lam.deg <= CLOSED_DEGREE) {
      small_roots(lam, *sf, roots, &count);  // it may have fewer roots in the field
    } else {
      // x^(2^i) mod Lambda for i = 0 .. m; x^(2^m) - x has every element of
      // the field as a simple root, so its gcd with Lambda keeps the
      // distinct roots in the field.
      Chain chain;
      Poly x;
      chain_ops().build(lam, f, chain, x);
      // x^(2^m) mod Lambda is a constant when Lambda is a power of one
      // linear factor: its coefficient of x is then 0, not kept.
      if (x.deg < 1) x.c[1] = 0;
      if (x.deg < 0) x.c[0] = 0;
      x.c[1] ^= 1;
      x.deg = std::max(x.deg, 1);
      x.trim();
      if (x.deg < 0) {
        if (!split(lam, chain, lam.deg, *sf, roots, &count)) return -1;
      } else {
        Poly g = gcd(lam, x, f);
        if (!split(g, chain, lam.deg, *sf, roots, &count) && g.deg > CLOSED_DEGREE) return -1;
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
  // Rough costs in table products: the closed forms take about m^2 bit
  // steps, the trace method about 3 m d^2 products.
  uint64_t search_cost = nbits * uint64_t(nonzero_terms(locator, degree));
  uint64_t factor_cost = d <= 2               ? 0
                         : d <= CLOSED_DEGREE ? uint64_t(f.m) * f.m
                                              : 3 * uint64_t(f.m) * d * d;
  if (factor_cost < search_cost) {
    int found = bch_factor_locator(locator, degree, nbits, sf, positions);
    if (found >= 0) return found;
  }
  return bch_chien_search_tables(locator, degree, nbits, sf, positions);
}

}  // namespace dunor::detail
