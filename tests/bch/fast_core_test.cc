// The fast forms of the BCH core against the straightforward ones, on seeded
// random inputs for every code: sliced parity against the per-call byte
// table and the bit steps, residue syndromes against remainder syndromes,
// table Berlekamp-Massey against the shift-and-add one, locator factoring
// and the table search against the plain Chien search, and bch_encode /
// bch_decode / bch_locate_errors against their reference forms (result,
// every output byte, corrected count, positions), with 0 to t errors and
// beyond, wrong lengths included. Several threads share the caches.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bch/core_internal.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/galois.h"
#include "bch/locator.h"
#include "core_helpers.h"
#include "reference/reference.h"
#include "testonly/testonly.h"

namespace dunor {
namespace {

using testing_core::code_bits;
using testing_core::flip_bit;
using testing_core::random_bytes;
using testing_core::random_positions;
using testing_core::seeded_rng;
using Bytes = std::vector<uint8_t>;

// Data lengths to try for a code: empty, one byte, random ones and the full
// k for m <= 13; shortened words for the larger fields keep the reference
// search affordable (FullLengthWordsUpToM16 has their full words).
std::vector<size_t> lengths_for(const BchCode* c, std::mt19937_64& rng) {
  size_t k = bch_data_bytes(c);
  size_t cap = c->m <= 13 ? k : std::min<size_t>(k, c->m <= 16 ? 1200 : 400);
  std::vector<size_t> v = {0, 1, cap};
  v.push_back(rng() % (cap + 1));
  return v;
}

const BchCode* code_at(int index) {
  return &BCH_CODES[index];
}

TEST(BchFastCore, EncodeEqualsTheReferenceForEveryCode) {
  auto rng = seeded_rng();
  for (int ci = 0; ci < BCH_CODE_COUNT; ++ci) {
    const BchCode* c = code_at(ci);
    SCOPED_TRACE(testing::Message() << "id " << c->id);
    size_t pb = bch_parity_bytes(c);
    std::vector<size_t> lens = lengths_for(c, rng);
    for (size_t i = 1; i < 40; ++i) lens.push_back(i);  // every tail below eight bytes
    for (size_t i : {63, 64, 65, 97, 127, 128, 161, 191, 192, 193, 257, 385})
      lens.push_back(std::min<size_t>(i, bch_data_bytes(c)));  // around the folding chunks
    for (size_t len : lens) {
      Bytes data = random_bytes(rng, len);
      Bytes want(len + pb), got(len + pb, 0xEE), bits(pb);
      ASSERT_EQ(reference::bch_encode(data.data(), len, c, want.data()), 0);
      ASSERT_EQ(bch_encode(data.data(), len, c, got.data()), 0);
      ASSERT_EQ(got, want) << "length " << len;
      ASSERT_EQ(bch_parity_bitwise(data.data(), len, c, bits.data()), 0);
      ASSERT_TRUE(std::equal(bits.begin(), bits.end(), want.begin() + len));
    }
  }
  // Full-length words of the largest field.
  for (uint16_t id : {77, 82}) {
    const BchCode* c = bch_code_by_id(id);
    Bytes data = random_bytes(rng, bch_data_bytes(c));
    Bytes want(data.size() + bch_parity_bytes(c)), got(want.size());
    ASSERT_EQ(reference::bch_encode(data.data(), data.size(), c, want.data()), 0);
    ASSERT_EQ(bch_encode(data.data(), data.size(), c, got.data()), 0);
    EXPECT_EQ(got, want) << "id " << id;
  }
}

// The register as every processor-specific form this machine has computes
// it (AVX2 slicing, carry-less folding by 128- and 256-bit products from two
// chunks of 16 to 96 bytes on) and as bch_parity_words chooses, against the
// portable sliced loop, on lengths around every chunk boundary and random
// ones, at odd offsets.
TEST(BchFastCore, ParityRegisterEqualsThePortableLoop) {
  auto rng = seeded_rng();
  Bytes buf = random_bytes(rng, 12000);
  for (int ci = 0; ci < BCH_CODE_COUNT; ++ci) {
    const BchCode* c = code_at(ci);
    SCOPED_TRACE(testing::Message() << "id " << c->id);
    const detail::BchSharedEncoder* enc = detail::bch_shared_encoder(c);
    ASSERT_NE(enc, nullptr);
    std::vector<size_t> lens;
    for (size_t chunk = 16; chunk <= 96; chunk += 16)
      for (size_t times : {1, 2, 3, 5})
        for (int d = -1; d <= 1; ++d) lens.push_back(chunk * times + d);
    for (int i = 0; i < 16; ++i) lens.push_back(rng() % 11000);
    for (size_t len : lens) {
      size_t off = rng() % 8;
      uint64_t want[detail::BCH_MAX_PARITY_WORDS] = {}, got[detail::BCH_MAX_PARITY_WORDS] = {};
      detail::bch_parity_words_portable(enc, buf.data() + off, len, want);
      detail::bch_parity_words(enc, buf.data() + off, len, got);
      for (int w = 0; w < enc->words; ++w)
        ASSERT_EQ(got[w], want[w]) << "length " << len << " word " << w;
      for (int form = 1; form <= 3; ++form) {
        if (!detail::bch_parity_words_form(enc, form, buf.data() + off, len, got)) continue;
        for (int w = 0; w < enc->words; ++w)
          ASSERT_EQ(got[w], want[w]) << "form " << form << " length " << len << " word " << w;
      }
    }
  }
}

// The data copy of the coders against memmove: ranges a few bytes apart
// modulo 4096 (where the vector loop takes over), overlapping ones, and
// lengths around its 128- and 32-byte steps.
TEST(BchFastCore, DataCopyEqualsMemmove) {
  auto rng = seeded_rng();
  const Bytes base = random_bytes(rng, 4 * 8192);
  for (size_t len : {0, 1, 255, 256, 257, 300, 4000, 8191}) {
    for (long gap : {-8192L - 16, -4096L - 8, -40L, -1L, 0L, 1L, 24L, 4096L + 8, 4096L + 63,
                     8192L + 16, 8192L + 64}) {
      Bytes want = base, got = base;
      const size_t src = 8192 + 64, dst = size_t(long(src) + gap);
      memmove(want.data() + dst, want.data() + src, len);
      detail::bch_copy_data(got.data() + dst, got.data() + src, len);
      ASSERT_EQ(got, want) << "length " << len << " gap " << gap;
    }
  }
}

// Residue syndromes equal remainder syndromes; the residue is zero exactly
// when the remainder is.
TEST(BchFastCore, ResidueSyndromesEqualRemainderSyndromes) {
  auto rng = seeded_rng();
  for (int ci = 0; ci < BCH_CODE_COUNT; ++ci) {
    const BchCode* c = code_at(ci);
    SCOPED_TRACE(testing::Message() << "id " << c->id);
    const detail::BchSharedEncoder* enc = detail::bch_shared_encoder(c);
    const detail::BchSharedField* sf = detail::bch_shared_field(c->m);
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(sf, nullptr);
    BchEncoder* ref = bch_encoder_new(c);
    ASSERT_NE(ref, nullptr);
    for (int trial = 0; trial < 16; ++trial) {
      size_t len = rng() % (std::min<size_t>(bch_data_bytes(c), 2000) + 1);
      Bytes word = random_bytes(rng, len + bch_parity_bytes(c));
      if (trial == 0) {
        ASSERT_EQ(bch_encode(word.data(), len, c, word.data()), 0);
      }
      uint8_t rem[96], res[96];
      bch_remainder(word.data(), len, word.data() + len, ref, rem);
      int nonzero = detail::bch_residue(enc, word.data(), len, word.data() + len, res);
      ASSERT_EQ(nonzero, bch_register_is_zero(rem, ref->parity_bytes) ? 0 : 1);
      if (!nonzero) continue;
      const GaloisField* f = gf_get_field(c->m);
      ASSERT_NE(f, nullptr);
      uint32_t want[64], got[64];
      bch_syndromes_of_remainder(rem, c->parity_bits, c->t, f, want);
      detail::bch_syndromes_of_residue(res, c->parity_bits, c->t, sf, got);
      for (int j = 0; j < 2 * c->t; ++j) ASSERT_EQ(got[j], want[j]) << "S_" << j + 1;
    }
    bch_encoder_free(ref);
  }
}

// Arbitrary syndrome sequences as well as genuine ones, so that locators of
// every length up to and past 32 are met; t on both sides of each size of
// the work arrays (3, 9, 17 and 33 coefficients).
TEST(BchFastCore, TableBerlekampMasseyEqualsTheReference) {
  auto rng = seeded_rng();
  for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
    const detail::BchSharedField* sf = detail::bch_shared_field(m);
    ASSERT_NE(sf, nullptr);
    for (int t : {1, 2, 3, 4, 5, 8, 9, 16, 17, 31, 32}) {
      for (int trial = 0; trial < 8; ++trial) {
        uint32_t syn[64];
        // Trial 1: only the last syndrome nonzero, which makes L = 2t at
        // the last step, the longest locator the work arrays must hold.
        for (int j = 0; j < 2 * t; ++j)
          syn[j] = trial == 0   ? 0
                   : trial == 1 ? uint32_t(j == 2 * t - 1 ? 1 + rng() % sf->field.n : 0)
                                : uint32_t(rng() % (sf->field.n + 1));
        uint32_t want[33] = {}, got[33] = {}, pub[33] = {};
        int lw = reference::bch_berlekamp_massey(syn, t, BCH_PRIMITIVE_POLYS[m], m, want);
        int lg = detail::bch_berlekamp_massey_fast(syn, t, sf, got);
        int lp = bch_berlekamp_massey(syn, t, BCH_PRIMITIVE_POLYS[m], m, pub);
        ASSERT_EQ(lg, lw) << "m " << m << " t " << t;
        ASSERT_EQ(lp, lw) << "m " << m << " t " << t;
        int kept = std::min(lw + 1, 33);
        for (int i = 0; i < kept; ++i) ASSERT_EQ(got[i], want[i]) << "m " << m << " t " << t;
        for (int i = 0; i < kept; ++i) ASSERT_EQ(pub[i], want[i]) << "m " << m << " t " << t;
      }
      // Syndromes of a binary word's shape (S_2j = S_j^2), which the
      // decoders give with binary set, stopping once L passes their bound:
      // the same locator wherever the reference's L is within the bound.
      const detail::WideTables tb(&sf->field);
      for (int trial = 0; trial < 8; ++trial) {
        uint32_t syn[64];
        for (int j = 1; j <= 2 * t; ++j)
          syn[j - 1] =
              j % 2 ? uint32_t(rng() % (sf->field.n + 1)) : tb.mul(syn[j / 2 - 1], syn[j / 2 - 1]);
        uint32_t want[33] = {};
        int lw = reference::bch_berlekamp_massey(syn, t, BCH_PRIMITIVE_POLYS[m], m, want);
        for (int limit : {t, 32}) {
          uint32_t got[33] = {};
          int lg = detail::bch_locator_from_syndromes(syn, t, limit, true, tb, got);
          if (lw > limit) {
            ASSERT_GT(lg, limit) << "m " << m << " t " << t;
            continue;
          }
          ASSERT_EQ(lg, lw) << "m " << m << " t " << t << " limit " << limit;
          for (int i = 0; i <= lw; ++i) ASSERT_EQ(got[i], want[i]) << "m " << m << " t " << t;
        }
      }
    }
  }
}

// A random locator: a product of distinct, repeated and random linear
// factors (some of them naming no position of the word), or random
// coefficients, so that some roots lie outside the field.
std::vector<uint32_t> random_locator(std::mt19937_64& rng, const GaloisField& f, int degree) {
  std::vector<uint32_t> p = {1};
  if (rng() % 3 == 0) {
    p.resize(degree + 1);
    for (int i = 1; i <= degree; ++i) p[i] = uint32_t(rng() % (f.n + 1));
    return p;
  }
  uint32_t last = 1;
  for (int i = 0; i < degree; ++i) {
    uint32_t root = rng() % 4 == 0 && i > 0 ? last : 1 + uint32_t(rng() % f.n);
    last = root;
    // times (1 + root x)
    p.push_back(0);
    for (int k = int(p.size()) - 1; k >= 1; --k)
      p[k] ^= gf_mul_bitwise(p[k - 1], root, f.poly, f.m);
  }
  return p;
}

TEST(BchFastCore, RootFindingEqualsTheChienSearch) {
  auto rng = seeded_rng();
  for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
    SCOPED_TRACE(testing::Message() << "m " << m);
    const detail::BchSharedField* sf = detail::bch_shared_field(m);
    const GaloisField* f = gf_get_field(m);
    ASSERT_NE(f, nullptr);
    for (int trial = 0; trial < 40; ++trial) {
      int degree = trial < 10 ? 1 + trial % 3 : 1 + int(rng() % 32);
      std::vector<uint32_t> lam = random_locator(rng, *f, degree);
      uint64_t full = f->n;
      // Short words for the plain search; the table search, checked against
      // it here, stands in for it on longer words.
      uint64_t shortw = 1 + rng() % std::min<uint64_t>(full, 4000);
      uint64_t longw = rng() % 2 ? full : 1 + rng() % std::min<uint64_t>(full, 200000);
      uint64_t want[32], got[32], tab[32];
      int kw = reference::bch_chien_search(lam.data(), degree, shortw, f, want);
      uint64_t pub[32];
      ASSERT_EQ(bch_chien_search(lam.data(), degree, shortw, f, pub), kw);
      for (int i = 0; i < kw; ++i) ASSERT_EQ(pub[i], want[i]);
      int kt = detail::bch_chien_search_tables(lam.data(), degree, shortw, sf, tab);
      int kg = detail::bch_factor_locator(lam.data(), degree, shortw, sf, got);
      ASSERT_EQ(kt, kw) << "degree " << degree << " bits " << shortw;
      ASSERT_EQ(kg, kw) << "degree " << degree << " bits " << shortw;
      for (int i = 0; i < kw; ++i) ASSERT_EQ(tab[i], want[i]);
      for (int i = 0; i < kw; ++i) ASSERT_EQ(got[i], want[i]);
      if (trial % 4 == 0 && (m <= 16 || longw <= 200000)) {
        kt = detail::bch_chien_search_tables(lam.data(), degree, longw, sf, tab);
        kg = detail::bch_factor_locator(lam.data(), degree, longw, sf, got);
        ASSERT_EQ(kg, kt) << "degree " << degree << " bits " << longw;
        for (int i = 0; i < kt; ++i) ASSERT_EQ(got[i], tab[i]);
      }
      int kf = detail::bch_find_error_positions(lam.data(), degree, shortw, sf, got);
      ASSERT_EQ(kf, kw);
      for (int i = 0; i < kw; ++i) ASSERT_EQ(got[i], want[i]);
    }
  }
}

// Locators the factoring does not take (lambda_0 = 0, a word longer than n)
// go to the search, with the reference's results.
TEST(BchFastCore, LocatorsOutsideTheFactoringGoToTheSearch) {
  const detail::BchSharedField* sf = detail::bch_shared_field(7);
  const GaloisField* f = gf_get_field(7);
  // (1 + alpha x)(1 + alpha^2 x)(1 + alpha^3 x)(1 + alpha^4 x): four roots,
  // met again and again by a word longer than n = 127.
  std::vector<uint32_t> four = {1};
  for (uint32_t e = 1; e <= 4; ++e) {
    four.push_back(0);
    for (size_t k = four.size() - 1; k >= 1; --k)
      four[k] ^= gf_mul_bitwise(four[k - 1], f->exp[e], f->poly, f->m);
  }
  struct Case {
    std::vector<uint32_t> lam;
    uint64_t nbits;
  } cases[] = {{{0, 0, 0}, 100},      {{0, 5, 9}, 100},    {{1, 3, 7}, 400},
               {{1, 3, 7}, 127},      {{0, 0, 0}, 0},      {{0, 5, 9, 3, 1}, 100},
               {{0, 0, 0, 0, 0}, 90}, {{1, 3, 7, 2}, 300}, {four, 400},
               {four, 127},           {four, 128},         {{1}, 100}};
  for (const Case& k : cases) {
    int degree = int(k.lam.size()) - 1;
    uint64_t want[32], got[32];
    int kw = reference::bch_chien_search(k.lam.data(), degree, k.nbits, f, want);
    int kg = detail::bch_find_error_positions(k.lam.data(), degree, k.nbits, sf, got);
    ASSERT_EQ(kg, kw) << "degree " << degree << " bits " << k.nbits;
    for (int i = 0; i < kw; ++i) EXPECT_EQ(got[i], want[i]);
  }
}

// Locators of degree 3 and 4 (and products ending in such factors) of a
// known shape: each linear factor 1 + alpha^e x names power e, position
// N - 1 - e of a word of N bits when e < N; a factor 1 + a x + b x^2 with
// Tr(b / a^2) = 1 has no root in the field. Repeated factors name their
// position once.
struct Shape {
  const char* name;
  int linear[4];  // multiplicity of each of up to four distinct linear factors
  int irreducible_quadratics;
};

constexpr Shape kSmallShapes[] = {
    {"four distinct", {1, 1, 1, 1}, 0},  {"three distinct", {1, 1, 1, 0}, 0},
    {"double and two", {2, 1, 1, 0}, 0}, {"two doubles", {2, 2, 0, 0}, 0},
    {"triple and one", {3, 1, 0, 0}, 0}, {"quadruple", {4, 0, 0, 0}, 0},
    {"triple", {3, 0, 0, 0}, 0},         {"double and one", {2, 1, 0, 0}, 0},
    {"quadratic, two", {1, 1, 0, 0}, 1}, {"quadratic, double", {2, 0, 0, 0}, 1},
    {"quadratic, one", {1, 0, 0, 0}, 1}, {"two quadratics", {0, 0, 0, 0}, 2},
};

uint32_t field_trace(uint32_t c, const GaloisField& f) {
  uint32_t t = 0, v = c;
  for (int i = 0; i < f.m; ++i) {
    t ^= v;
    v = gf_mul_bitwise(v, v, f.poly, f.m);
  }
  return t;  // 0 or 1
}

void multiply(std::vector<uint32_t>& p, const std::vector<uint32_t>& q, const GaloisField& f) {
  std::vector<uint32_t> r(p.size() + q.size() - 1, 0);
  for (size_t i = 0; i < p.size(); ++i)
    for (size_t j = 0; j < q.size(); ++j) r[i + j] ^= gf_mul_bitwise(p[i], q[j], f.poly, f.m);
  p = r;
}

// p times 1 + a x + b x^2 with b / a^2 of trace 1: a factor with no root
// in the field.
void times_rootless_quadratic(std::mt19937_64& rng, const GaloisField& f,
                              std::vector<uint32_t>& p) {
  uint32_t a = 1 + uint32_t(rng() % f.n), c;
  do {
    c = 1 + uint32_t(rng() % f.n);
  } while (field_trace(c, f) != 1);
  multiply(p, {1, a, gf_mul_bitwise(c, gf_mul_bitwise(a, a, f.poly, f.m), f.poly, f.m)}, f);
}

// A locator of the shape, scaled by a random nonzero constant, with the
// powers of its linear factors drawn so that most name a position of a word
// of nbits bits; the expected positions go to want (ascending).
std::vector<uint32_t> shaped_locator(std::mt19937_64& rng, const GaloisField& f, const Shape& s,
                                     uint64_t nbits, std::vector<uint64_t>& want) {
  std::vector<uint32_t> p = {1 + uint32_t(rng() % f.n)};
  std::vector<uint64_t> powers;
  want.clear();
  for (int k = 0; k < 4 && s.linear[k] > 0; ++k) {
    uint64_t e;
    do {
      e = rng() % 5 == 0 ? rng() % f.n : rng() % nbits;  // sometimes beyond the word
    } while (std::find(powers.begin(), powers.end(), e) != powers.end());
    powers.push_back(e);
    if (e < nbits) want.push_back(nbits - 1 - e);
    for (int j = 0; j < s.linear[k]; ++j) multiply(p, {1, f.exp[e]}, f);
  }
  for (int k = 0; k < s.irreducible_quadratics; ++k) times_rootless_quadratic(rng, f, p);
  std::sort(want.begin(), want.end());
  return p;
}

// Every shape at every m, on short words against the plain search and on
// full-length words against the known positions; random degree 3 and 4
// coefficients (roots in the field or not) against the searches.
TEST(BchFastCore, ClosedFormsOfDegreeThreeAndFourEqualTheSearch) {
  auto rng = seeded_rng();
  for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
    SCOPED_TRACE(testing::Message() << "m " << m);
    const detail::BchSharedField* sf = detail::bch_shared_field(m);
    const GaloisField* f = gf_get_field(m);
    ASSERT_NE(f, nullptr);
    for (const Shape& s : kSmallShapes) {
      SCOPED_TRACE(s.name);
      for (int trial = 0; trial < 10; ++trial) {
        uint64_t nbits = trial % 2 ? f->n : 1 + rng() % std::min<uint64_t>(f->n, 3000);
        std::vector<uint64_t> want;
        std::vector<uint32_t> lam = shaped_locator(rng, *f, s, nbits, want);
        int degree = int(lam.size()) - 1;
        uint64_t got[32], found[32];
        int kg = detail::bch_factor_locator(lam.data(), degree, nbits, sf, got);
        ASSERT_EQ(std::vector<uint64_t>(got, got + std::max(kg, 0)), want) << "bits " << nbits;
        int kf = detail::bch_find_error_positions(lam.data(), degree, nbits, sf, found);
        ASSERT_EQ(std::vector<uint64_t>(found, found + std::max(kf, 0)), want);
        if (nbits < f->n) {
          uint64_t ref[32];
          int kr = reference::bch_chien_search(lam.data(), degree, nbits, f, ref);
          ASSERT_EQ(std::vector<uint64_t>(ref, ref + kr), want);
        }
      }
    }
    for (int trial = 0; trial < 80; ++trial) {
      int degree = 3 + trial % 2;
      std::vector<uint32_t> lam(degree + 1);
      lam[0] = 1 + uint32_t(rng() % f->n);
      for (int i = 1; i <= degree; ++i) lam[i] = uint32_t(rng() % (f->n + 1));
      if (trial % 8 < 2) lam[degree - 1] = 0;  // the affine quartic; a cubic with a = 0
      uint64_t nbits = 1 + rng() % std::min<uint64_t>(f->n, 3000);
      uint64_t want[32], got[32];
      int kw = reference::bch_chien_search(lam.data(), degree, nbits, f, want);
      int kg = detail::bch_factor_locator(lam.data(), degree, nbits, sf, got);
      ASSERT_EQ(kg, kw) << "degree " << degree << " bits " << nbits;
      for (int i = 0; i < kw; ++i) ASSERT_EQ(got[i], want[i]);
      if (m <= 16 && trial % 4 == 0) {
        kw = detail::bch_chien_search_tables(lam.data(), degree, f->n, sf, want);
        kg = detail::bch_factor_locator(lam.data(), degree, f->n, sf, got);
        ASSERT_EQ(kg, kw) << "degree " << degree << " full length";
        for (int i = 0; i < kw; ++i) ASSERT_EQ(got[i], want[i]);
      }
    }
  }
}

// A power (1 + alpha^e x)^d of one linear factor, d = 5 .. 32: then
// x^(2^m) mod Lambda is a constant, and the one root names position
// N - 1 - e when e < N.
TEST(BchFastCore, PowersOfOneLinearFactorHaveOneRoot) {
  auto rng = seeded_rng();
  for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
    SCOPED_TRACE(testing::Message() << "m " << m);
    const detail::BchSharedField* sf = detail::bch_shared_field(m);
    const GaloisField* f = gf_get_field(m);
    for (int d : {5, 6, 7, 8, 9, 16, 31, 32}) {
      uint64_t nbits = d % 2 ? f->n : 1 + rng() % std::min<uint64_t>(f->n, 5000);
      uint64_t e = rng() % 3 == 0 ? rng() % f->n : rng() % nbits;
      std::vector<uint32_t> lam = {1 + uint32_t(rng() % f->n)};
      for (int k = 0; k < d; ++k) multiply(lam, {1, f->exp[e]}, *f);
      std::vector<uint64_t> want;
      if (e < nbits) want.push_back(nbits - 1 - e);
      uint64_t got[32], found[32];
      int kg = detail::bch_factor_locator(lam.data(), d, nbits, sf, got);
      ASSERT_EQ(std::vector<uint64_t>(got, got + std::max(kg, 0)), want) << "d " << d;
      int kf = detail::bch_find_error_positions(lam.data(), d, nbits, sf, found);
      ASSERT_EQ(std::vector<uint64_t>(found, found + std::max(kf, 0)), want) << "d " << d;
    }
  }
}

// Products of many linear factors with repeated and irreducible parts: the
// trace splitting must hand the closed forms every factor of degree 3 and 4
// it meets, whatever the seed.
TEST(BchFastCore, SplittingIntoSmallFactorsFindsEveryRoot) {
  auto rng = seeded_rng();
  for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
    SCOPED_TRACE(testing::Message() << "m " << m);
    const detail::BchSharedField* sf = detail::bch_shared_field(m);
    const GaloisField* f = gf_get_field(m);
    for (int trial = 0; trial < 60; ++trial) {
      int distinct = 5 + int(rng() % 28);
      uint64_t nbits = trial % 2 ? f->n : 1 + rng() % std::min<uint64_t>(f->n, 20000);
      std::vector<uint32_t> lam = {1};
      std::vector<uint64_t> powers, want;
      int degree = 0;
      for (int k = 0; k < distinct && degree < 32; ++k) {
        uint64_t e;
        do {
          e = rng() % 8 == 0 ? rng() % f->n : rng() % nbits;
        } while (std::find(powers.begin(), powers.end(), e) != powers.end());
        powers.push_back(e);
        if (e < nbits) want.push_back(nbits - 1 - e);
        multiply(lam, {1, f->exp[e]}, *f);
        ++degree;
        if (trial % 3 == 0 && degree < 32 && rng() % 4 == 0) {  // a repeated root
          multiply(lam, {1, f->exp[e]}, *f);
          ++degree;
        }
      }
      if (trial % 5 == 4 && degree <= 30) {  // and a factor without roots
        times_rootless_quadratic(rng, *f, lam);
        degree += 2;
      }
      std::sort(want.begin(), want.end());
      uint64_t got[32];
      int kg = detail::bch_factor_locator(lam.data(), degree, nbits, sf, got);
      ASSERT_EQ(std::vector<uint64_t>(got, got + std::max(kg, 0)), want)
          << "degree " << degree << " bits " << nbits;
    }
  }
}

struct DecodeResult {
  int rc = 0, corrected = 0;
  Bytes out;
  int located = 0;
  std::vector<uint64_t> positions;
  bool operator==(const DecodeResult&) const = default;
};

template <typename Decode, typename Locate>
DecodeResult run_decoder(const Bytes& word, size_t codeword_len, size_t data_len, const BchCode* c,
                         Decode decode, Locate locate) {
  DecodeResult r;
  r.out.assign(data_len + 1, 0xA5);  // one byte more: nothing written past data_len
  r.corrected = -7;
  r.rc = decode(word.data(), codeword_len, data_len, c, r.out.data(), &r.corrected);
  uint64_t pos[32];
  r.located = locate(word.data(), codeword_len, data_len, c, pos);
  if (r.located > 0) r.positions.assign(pos, pos + r.located);
  return r;
}

void expect_same_decoding(const Bytes& word, size_t codeword_len, size_t data_len, const BchCode* c,
                          const char* what) {
  DecodeResult want = run_decoder(word, codeword_len, data_len, c, reference::bch_decode,
                                  reference::bch_locate_errors);
  DecodeResult got = run_decoder(word, codeword_len, data_len, c, bch_decode, bch_locate_errors);
  ASSERT_EQ(got.rc, want.rc) << what;
  ASSERT_EQ(got.corrected, want.corrected) << what;
  ASSERT_EQ(got.out, want.out) << what;
  ASSERT_EQ(got.located, want.located) << what;
  ASSERT_EQ(got.positions, want.positions) << what;
}

TEST(BchFastCore, DecodingEqualsTheReferenceForEveryCode) {
  auto rng = seeded_rng();
  for (int ci = 0; ci < BCH_CODE_COUNT; ++ci) {
    const BchCode* c = code_at(ci);
    SCOPED_TRACE(testing::Message() << "id " << c->id);
    size_t pb = bch_parity_bytes(c);
    for (size_t len : lengths_for(c, rng)) {
      Bytes data = random_bytes(rng, len);
      Bytes clean(len + pb);
      ASSERT_EQ(bch_encode(data.data(), len, c, clean.data()), 0);
      uint64_t nbits = code_bits(len, c);
      std::vector<int> counts = {0, 1, c->t, c->t + 1 + int(rng() % 3), int(rng() % (c->t + 1))};
      for (int errors : counts) {
        if (uint64_t(errors) > nbits) continue;
        Bytes word = clean;
        for (uint64_t p : random_positions(rng, nbits, errors)) flip_bit(word, p);
        expect_same_decoding(word, word.size(), len, c, "errors");
      }
      Bytes noise = random_bytes(rng, len + pb);
      expect_same_decoding(noise, noise.size(), len, c, "noise");
      // Wrong lengths: one byte more or less than the word.
      Bytes longer = clean;
      longer.push_back(0);
      expect_same_decoding(longer, longer.size(), len, c, "codeword_len + 1");
      if (len > 0) expect_same_decoding(clean, clean.size() - 1, len, c, "codeword_len - 1");
    }
  }
}

TEST(BchFastCore, FullLengthWordsUpToM16) {
  auto rng = seeded_rng();
  for (const BchCode& code : BCH_CODES) {
    const BchCode* c = &code;
    if (c->m < 14 || c->m > 16) continue;
    SCOPED_TRACE(testing::Message() << "id " << c->id);
    size_t len = bch_data_bytes(c);
    Bytes word = random_bytes(rng, len + bch_parity_bytes(c));
    ASSERT_EQ(bch_encode(word.data(), len, c, word.data()), 0);
    for (uint64_t p : random_positions(rng, code_bits(len, c), c->t)) flip_bit(word, p);
    expect_same_decoding(word, word.size(), len, c, "t errors");
  }
}

// Data longer than k (callers must not, but the arithmetic takes it): the
// word spans more than n bits, the search meets roots more than once, and
// a locator with as many roots as its degree can still leave a word that is
// no codeword, which only the final check rejects.
TEST(BchFastCore, OverlongWordsDecodeAsTheReferenceDoes) {
  auto rng = seeded_rng();
  for (uint16_t id : {1, 2, 3, 7, 8}) {
    const BchCode* c = bch_code_by_id(id);
    for (int trial = 0; trial < 60; ++trial) {
      size_t len = bch_data_bytes(c) + 1 + rng() % 40;
      Bytes data = random_bytes(rng, len);
      Bytes word(len + bch_parity_bytes(c));
      ASSERT_EQ(bch_encode(data.data(), len, c, word.data()), 0);
      int errors = int(rng() % (c->t + 2));
      for (uint64_t p : random_positions(rng, code_bits(len, c), errors)) flip_bit(word, p);
      expect_same_decoding(word, word.size(), len, c, "overlong");
    }
  }
}

// Threads starting together on an empty cache build and use the shared
// encoders and fields at once; every result is the reference's.
TEST(BchFastCore, ThreadsShareTheCaches) {
  auto rng = seeded_rng();
  detail::bch_shared_reset_for_tests();
  const uint16_t ids[] = {1, 11, 26, 26, 46, 46, 64, 80};
  struct Job {
    const BchCode* c = nullptr;
    Bytes data, word;
    DecodeResult want;
    Bytes encoded;
    DecodeResult got;
  };
  std::vector<Job> jobs;
  for (uint16_t id : ids) {
    Job j;
    j.c = bch_code_by_id(id);
    j.data = random_bytes(rng, std::min<size_t>(bch_data_bytes(j.c), 1500));
    j.word.resize(j.data.size() + bch_parity_bytes(j.c));
    ASSERT_EQ(reference::bch_encode(j.data.data(), j.data.size(), j.c, j.word.data()), 0);
    for (uint64_t p : random_positions(rng, code_bits(j.data.size(), j.c), j.c->t))
      flip_bit(j.word, p);
    j.want = run_decoder(j.word, j.word.size(), j.data.size(), j.c, reference::bch_decode,
                         reference::bch_locate_errors);
    jobs.push_back(std::move(j));
  }
  std::vector<std::thread> threads;
  for (Job& j : jobs) {
    threads.emplace_back([&j] {
      j.encoded.resize(j.word.size());
      for (int rep = 0; rep < 20; ++rep) {
        bch_encode(j.data.data(), j.data.size(), j.c, j.encoded.data());
        j.got =
            run_decoder(j.word, j.word.size(), j.data.size(), j.c, bch_decode, bch_locate_errors);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (Job& j : jobs) {
    Bytes want(j.word.size());
    ASSERT_EQ(reference::bch_encode(j.data.data(), j.data.size(), j.c, want.data()), 0);
    EXPECT_EQ(j.encoded, want) << "id " << j.c->id;
    EXPECT_EQ(j.got, j.want) << "id " << j.c->id;
  }
}

}  // namespace
}  // namespace dunor
