// The field cache, products, bit-string evaluation and syndromes.
#include "bch/galois.h"

#include <vector>

#include <gtest/gtest.h>

#include "bch/encoder.h"
#include "core_helpers.h"

namespace dunor {
namespace {

using testing_core::encode;
using testing_core::flip_bit;
using testing_core::random_bytes;
using testing_core::seeded_rng;

// The expected powers can be followed by hand: doubling runs up to 64, the next step gives 0x80,
// which has left the seven bits, and 0x80 ^ 0xEF = 0x6F. Then 0x6F doubled is 0xDE, and 0xDE ^
// 0xEF = 0x31.
TEST(GaloisField, Degree7AntilogsAndLogs) {
  const GaloisField* f = gf_get_field(7);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->m, 7);
  EXPECT_EQ(f->n, 127u);
  EXPECT_EQ(f->poly, 0xEFu);
  EXPECT_EQ(f->bitwise_mul, 0u);
  const std::vector<uint32_t> first = {1, 2, 4, 8, 16, 32, 64, 0x6F, 0x31};
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(f->exp[i], first[i]) << "exp[" << i << "]";
  // The last power before the cycle closes: 0x77 doubled is 0xEE, and 0xEE ^ 0xEF = 1, the value
  // at exp[127].
  EXPECT_EQ(f->exp[126], 0x77u);
  EXPECT_EQ(f->exp[127], 1u);
  // Zero has no logarithm. Its entry holds 0 just as that of 1 does, so a product through the logs
  // must test for zero operands first.
  EXPECT_EQ(f->log[0], 0u);
  EXPECT_EQ(f->log[1], 0u);
  EXPECT_EQ(f->log[2], 1u);
}

TEST(GaloisField, EveryPolynomialIsPrimitiveAndTablesInvertEachOther) {
  // alpha has order exactly n when exp[0 .. n-1] runs through every nonzero
  // element once; log then inverts it.
  for (int m = 7; m <= 22; ++m) {
    const GaloisField* f = gf_get_field(m);
    ASSERT_NE(f, nullptr) << "m " << m;
    ASSERT_EQ(f->m, m);
    ASSERT_EQ(f->n, (1u << m) - 1);
    ASSERT_EQ(f->poly, BCH_PRIMITIVE_POLYS[m]);
    ASSERT_EQ(f->bitwise_mul, m > 16 ? 1u : 0u);
    std::vector<bool> seen(size_t{1} << m, false);
    for (uint32_t i = 0; i < f->n; ++i) {
      uint32_t e = f->exp[i];
      // The range check comes before seen[e], so a wrong entry fails here instead of indexing past
      // the 2^m flags. With n distinct values in 1 .. n, none can be left out.
      ASSERT_TRUE(e != 0 && e <= f->n && !seen[e]) << "m " << m << " exp[" << i << "] = " << e;
      seen[e] = true;
      ASSERT_EQ(f->log[e], i);
    }
    ASSERT_EQ(f->exp[f->n], 1u);
    ASSERT_EQ(f->log[0], 0u);
  }
}

// One record per degree, built once and never changed: a request for
// another degree leaves the records handed out before as they were.
TEST(GaloisField, EachDegreeKeepsItsOwnRecord) {
  const GaloisField* a = gf_get_field(13);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->m, 13);
  const uint32_t* exp13 = a->exp;
  const GaloisField* b = gf_get_field(9);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->m, 9);
  EXPECT_EQ(b->n, 511u);
  // The first reduced power of degree 9: exp[8] is 0x100, doubled 0x200, and 0x200 ^ 0x3E3 =
  // 0x1E3.
  EXPECT_EQ(b->exp[9], gf_mul_alpha(b->exp[8], 0x3E3, 9));
  EXPECT_EQ(a->m, 13);
  EXPECT_EQ(a->n, 8191u);
  EXPECT_EQ(a->exp, exp13);
  const uint32_t* exp = b->exp;
  const uint32_t* log = b->log;
  const GaloisField* c = gf_get_field(9);
  EXPECT_EQ(c, b);
  EXPECT_EQ(c->exp, exp);
  EXPECT_EQ(c->log, log);
  EXPECT_EQ(gf_get_field(13), a);
  // Degrees the codes do not use give null and leave the records alone.
  for (int m : {-1, 0, 6, 23, 32}) {
    EXPECT_EQ(gf_get_field(m), nullptr) << "m " << m;
    EXPECT_EQ(c->m, 9);
    EXPECT_EQ(c->exp, exp);
  }
}

TEST(GaloisField, TableAndShiftAndAddProductsAgree) {
  auto rng = seeded_rng();
  // Degrees 16 and 17 lie on either side of the change in bitwise_mul.
  for (int m : {7, 12, 16, 17, 22}) {
    const GaloisField* f = gf_get_field(m);
    ASSERT_NE(f, nullptr);
    for (uint32_t a : {0u, 1u, 2u, f->n}) {
      EXPECT_EQ(gf_mul(a, 0, f), 0u);
      EXPECT_EQ(gf_mul(0, a, f), 0u);
      EXPECT_EQ(gf_mul(a, 1, f), a);
      EXPECT_EQ(gf_mul(1, a, f), a);
    }
    for (int trial = 0; trial < 20000; ++trial) {
      uint32_t a = uint32_t(rng() % (f->n + 1)), b = uint32_t(rng() % (f->n + 1));
      // Without the zero case, 0 * 2 would come out as exp[0 + 1] = 2, because log[0] reads 0.
      uint32_t want = (a == 0 || b == 0) ? 0 : f->exp[(uint64_t(f->log[a]) + f->log[b]) % f->n];
      ASSERT_EQ(gf_mul(a, b, f), want) << "m " << m << " " << a << " * " << b;
      ASSERT_EQ(gf_mul_bitwise(a, b, f->poly, m), want) << "m " << m << " " << a << " * " << b;
    }
  }
}

TEST(GaloisField, PolyEvalBitsIsTheSumOfPowers) {
  auto rng = seeded_rng();
  for (int m : {7, 13, 22}) {
    const GaloisField* f = gf_get_field(m);
    ASSERT_NE(f, nullptr);
    for (int trial = 0; trial < 40; ++trial) {
      size_t nbits = rng() % 200;
      // The spare random byte keeps the buffer non-empty at nbits = 0 and puts bits after the
      // string that must not change the value.
      std::vector<uint8_t> bits = random_bytes(rng, (nbits + 7) / 8 + 1);
      uint32_t x = trial == 0 ? 0 : uint32_t(rng() % (f->n + 1));
      // Sum of x^(nbits-1-p) over the set bits p, powers through the tables.
      uint32_t want = 0;
      for (size_t p = 0; p < nbits; ++p) {
        // Position 0 is the top bit of the first byte and carries the highest power: with nbits =
        // 10, p = 0 stands for x^9 and p = 9 for x^0.
        if (!((bits[p / 8] >> (7 - p % 8)) & 1)) continue;
        uint64_t e = nbits - 1 - p;
        // At x = 0 just the last bit counts, as 0^0 is 1 here; log[0] would wrongly treat x as 1.
        if (x == 0)
          want ^= e == 0 ? 1 : 0;
        else
          want ^= f->exp[(uint64_t(f->log[x]) * e) % f->n];
      }
      ASSERT_EQ(gf_poly_eval_bits(bits.data(), nbits, x, f->poly, m), want)
          << "m " << m << " nbits " << nbits << " x " << x;
    }
  }
}

// The word has 24 data and 14 parity bits, so bit 5 of 38 stands for x^(37 - 5) = x^32. The
// codeword itself vanishes at alpha^1 .. alpha^4, which leaves S_j = alpha^(32j); for j = 4 that
// is alpha^128 = alpha^1 = 2.
TEST(GaloisField, SyndromesOfAbcUnderId2WithBit5Flipped) {
  const BchCode* c = bch_code_by_id(2);
  std::vector<uint8_t> word = encode({'a', 'b', 'c'}, c);
  flip_bit(word, 5);
  BchEncoder* enc = bch_encoder_new(c);
  ASSERT_NE(enc, nullptr);
  uint8_t rem[2];
  bch_remainder(word.data(), 3, word.data() + 3, enc, rem);
  bch_encoder_free(enc);
  const GaloisField* f = gf_get_field(7);
  ASSERT_NE(f, nullptr);
  uint32_t s[4];
  bch_syndromes_of_remainder(rem, c->parity_bits, c->t, f, s);
  EXPECT_EQ(std::vector<uint32_t>(s, s + 4), (std::vector<uint32_t>{116, 73, 103, 2}));
  for (int j = 1; j <= 4; ++j) EXPECT_EQ(s[j - 1], f->exp[(32 * j) % 127]);
}

// Random words serve as well as damaged codewords: a word and its remainder differ by a multiple
// of the generator, which is zero at alpha^1 .. alpha^(2t).
TEST(GaloisField, SyndromesEqualTheReceivedWordAtPowersOfAlpha) {
  auto rng = seeded_rng();
  for (uint16_t id : {1, 4, 7, 22, 26, 46, 50, 82}) {
    const BchCode* c = bch_code_by_id(id);
    BchEncoder* enc = bch_encoder_new(c);
    ASSERT_NE(enc, nullptr);
    const GaloisField* f = gf_get_field(c->m);
    ASSERT_NE(f, nullptr);
    for (int trial = 0; trial < 4; ++trial) {
      size_t len = rng() % 64;
      std::vector<uint8_t> word = random_bytes(rng, len + enc->parity_bytes);
      std::vector<uint8_t> rem(enc->parity_bytes);
      bch_remainder(word.data(), len, word.data() + len, enc, rem.data());
      std::vector<uint32_t> s(2 * c->t);
      bch_syndromes_of_remainder(rem.data(), c->parity_bits, c->t, f, s.data());
      // Counts parity bits, not whole bytes, so random padding in the last parity byte stays out
      // of the expected value, and the syndromes must ignore it too. Id 7 has 36 parity bits,
      // which leaves four such bits.
      uint64_t nbits = 8 * len + c->parity_bits;
      for (int j = 1; j <= 2 * c->t; ++j)
        ASSERT_EQ(s[j - 1], gf_poly_eval_bits(word.data(), nbits, f->exp[j % f->n], f->poly, c->m))
            << "id " << id << " S_" << j;
    }
    bch_encoder_free(enc);
  }
}

}  // namespace
}  // namespace dunor
