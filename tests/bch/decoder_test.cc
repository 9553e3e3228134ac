// Berlekamp-Massey, the Chien search, error location and correction.
#include "bch/decoder.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bch/encoder.h"
#include "core_helpers.h"

namespace dunor {
namespace {

using testing_core::code_bits;
using testing_core::encode;
using testing_core::flip_bit;
using testing_core::random_bytes;
using testing_core::random_positions;
using testing_core::seeded_rng;

bool remainder_is_zero(const std::vector<uint8_t>& word, size_t data_len, const BchCode* c) {
  BchEncoder* enc = bch_encoder_new(c);
  EXPECT_NE(enc, nullptr);
  std::vector<uint8_t> rem(enc->parity_bytes);
  bch_remainder(word.data(), data_len, word.data() + data_len, enc, rem.data());
  bch_encoder_free(enc);
  return bch_register_is_zero(rem.data(), int(rem.size()));
}

TEST(BchDecoder, AbcUnderId2WithBits0And27Flipped) {
  const BchCode* c = bch_code_by_id(2);
  const std::vector<uint8_t> word = {0xE1, 0x62, 0x63, 0x4F, 0x24};
  std::vector<uint8_t> out(3, 0);
  int corrected = -7;
  ASSERT_EQ(bch_decode(word.data(), word.size(), 3, c, out.data(), &corrected), 0);
  EXPECT_EQ(corrected, 2);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x61, 0x62, 0x63}));
  uint64_t pos[32] = {};
  ASSERT_EQ(bch_locate_errors(word.data(), word.size(), 3, c, pos), 2);
  EXPECT_EQ(pos[0], 0u);
  EXPECT_EQ(pos[1], 27u);
  EXPECT_EQ(word, (std::vector<uint8_t>{0xE1, 0x62, 0x63, 0x4F, 0x24}));  // input untouched
}

TEST(BchDecoder, CleanWordAndPaddingFlip) {
  for (uint16_t id : {1, 7, 46, 82}) {
    const BchCode* c = bch_code_by_id(id);
    std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7};
    std::vector<uint8_t> word = encode(data, c);
    std::vector<uint8_t> out(data.size(), 0);
    int corrected = -1;
    ASSERT_EQ(bch_decode(word.data(), word.size(), data.size(), c, out.data(), &corrected), 0);
    EXPECT_EQ(corrected, 0);
    EXPECT_EQ(out, data);
    uint64_t pos[32];
    EXPECT_EQ(bch_locate_errors(word.data(), word.size(), data.size(), c, pos), 0);
    if (c->parity_bits % 8) {
      // The padding bits at the end of the last parity byte are no part of
      // the word: flipped, they are neither seen nor corrected.
      word.back() ^= 1;
      out.assign(data.size(), 0);
      ASSERT_EQ(bch_decode(word.data(), word.size(), data.size(), c, out.data(), &corrected), 0);
      EXPECT_EQ(corrected, 0);
      EXPECT_EQ(out, data);
      EXPECT_EQ(bch_locate_errors(word.data(), word.size(), data.size(), c, pos), 0);
    }
  }
}


// Data of random length up to k (shortened words for m > 16, where every
// product is shift-and-add), corrupted in 0 to t random code bits.
struct Trial {
  std::vector<uint8_t> data, sent, received;
  std::vector<uint64_t> flips;
};

Trial make_trial(std::mt19937_64& rng, const BchCode* c, size_t len, int errors) {
  Trial tr;
  tr.data = random_bytes(rng, len);
  tr.sent = encode(tr.data, c);
  tr.received = tr.sent;
  tr.flips = random_positions(rng, code_bits(len, c), errors);
  for (uint64_t p : tr.flips) flip_bit(tr.received, p);
  return tr;
}

std::string describe(const BchCode* c, const Trial& tr) {
  // Built by append: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + std::string.
  std::string s = std::string("id ").append(std::to_string(c->id));
  s.append(" data_len ").append(std::to_string(tr.data.size())).append(" flips");
  for (uint64_t p : tr.flips) s.append(" ").append(std::to_string(p));
  return s;
}

void expect_corrected(const BchCode* c, const Trial& tr) {
  SCOPED_TRACE(describe(c, tr));
  const size_t len = tr.data.size();
  std::vector<uint8_t> out(len, 0x5A);
  int corrected = -1;
  ASSERT_EQ(bch_decode(tr.received.data(), tr.received.size(), len, c, out.data(), &corrected), 0);
  EXPECT_EQ(corrected, int(tr.flips.size()));
  EXPECT_EQ(out, tr.data);
  uint64_t pos[32];
  int k = bch_locate_errors(tr.received.data(), tr.received.size(), len, c, pos);
  EXPECT_EQ(k, int(tr.flips.size()));
  if (k > 0) {
    EXPECT_EQ(std::vector<uint64_t>(pos, pos + k), tr.flips);
  }
}

TEST(BchDecoder, UpToTRandomErrorsAreCorrectedExactlyInEveryCode) {
  auto rng = seeded_rng();
  for (const BchCode& c : BCH_CODES) {
    const size_t k = bch_data_bytes(&c);
    const size_t cap = c.m > 16 ? 200 : k;
    const int trials = c.m > 16 ? 3 : c.m > 12 ? 4 : 12;
    for (int trial = 0; trial < trials; ++trial) {
      // The first trial fills the word (to the cap) with exactly t errors.
      size_t len = trial == 0 ? cap : rng() % (cap + 1);
      int errors = trial == 0 ? c.t : int(rng() % (c.t + 1));
      expect_corrected(&c, make_trial(rng, &c, len, errors));
    }
  }
}

TEST(BchDecoder, FullLengthWordsWithErrorsAtBothEnds) {
  // Positions 0 and N - 1 of full-length words, the parity end included;
  // the t = 1 codes up to m = 18 keep the search over 2^m - 1 bits short.
  auto rng = seeded_rng();
  for (uint16_t id : {1, 2, 7, 11, 16, 22, 28, 34, 40, 41, 46, 47, 53}) {
    const BchCode* c = bch_code_by_id(id);
    const size_t len = bch_data_bytes(c);
    Trial tr = make_trial(rng, c, len, 0);
    const uint64_t last = code_bits(len, c) - 1;
    tr.flips = {0, last};
    if (c->t == 1) tr.flips = {rng() % 2 ? 0 : last};
    for (uint64_t p : tr.flips) flip_bit(tr.received, p);
    expect_corrected(c, tr);
  }
}

TEST(BchDecoder, Id7CorrectsAnyFourBits) {
  auto rng = seeded_rng();
  const BchCode* c = bch_code_by_id(7);
  for (int trial = 0; trial < 3000; ++trial)
    expect_corrected(c, make_trial(rng, c, rng() % 60, 4));
}

TEST(BchDecoder, WordsOneByteOffAreRefused) {
  for (uint16_t id : {1, 2, 7, 46, 82}) {
    const BchCode* c = bch_code_by_id(id);
    const size_t len = 10, pb = bch_parity_bytes(c);
    std::vector<uint8_t> word = encode(std::vector<uint8_t>(len, 0x33), c);
    word.push_back(0);
    for (size_t codeword_len : {len + pb - 1, len + pb + 1, size_t{0}, pb - 1}) {
      std::vector<uint8_t> out(len, 0x5A);
      int corrected = 9;
      EXPECT_EQ(bch_decode(word.data(), codeword_len, len, c, out.data(), &corrected), -1)
          << "id " << id << " codeword_len " << codeword_len;
      EXPECT_EQ(corrected, 0);
      EXPECT_EQ(out, std::vector<uint8_t>(len, 0x5A));
      uint64_t pos[32];
      EXPECT_EQ(bch_locate_errors(word.data(), codeword_len, len, c, pos), -1);
    }
    // A data length so large that adding the parity wraps round to a
    // small codeword_len is no match either.
    size_t wrapping = SIZE_MAX - pb + 1 + 3;
    EXPECT_EQ(bch_decode(word.data(), 3, wrapping, c, nullptr, nullptr), -1);
    uint64_t pos[32];
    EXPECT_EQ(bch_locate_errors(word.data(), 3, wrapping, c, pos), -1);
  }
}

TEST(BchDecoder, MoreThanTErrorsNeverPassForTheSentData) {
  // More than t bits from the sent word, a success can only be another
  // codeword within t bits of the received word: check it is one.
  auto rng = seeded_rng();
  int successes = 0, failures = 0;
  for (uint16_t id : {1, 2, 3, 5, 7, 11, 16, 26, 41, 46, 52, 82}) {
    const BchCode* c = bch_code_by_id(id);
    const size_t cap = std::min<size_t>(bch_data_bytes(c), c->m > 16 ? 100 : 600);
    for (int trial = 0; trial < 60; ++trial) {
      const size_t len = rng() % (cap + 1);
      Trial tr = make_trial(rng, c, len, c->t + 1 + int(rng() % 3));
      // Every fourth word is noise throughout: its locator degree may pass
      // t and the 32 coefficients a locator keeps.
      if (trial % 4 == 3) {
        tr.received = random_bytes(rng, tr.received.size());
        tr.flips.clear();
      }
      SCOPED_TRACE(describe(c, tr));
      std::vector<uint8_t> out(len, 0x5A);
      int corrected = -1;
      int rc = bch_decode(tr.received.data(), tr.received.size(), len, c, out.data(), &corrected);
      uint64_t pos[32];
      int k = bch_locate_errors(tr.received.data(), tr.received.size(), len, c, pos);
      // 0: the flips happened to land on another codeword.
      ASSERT_TRUE(k >= -1 && k <= 32);
      for (int i = 0; i < k; ++i) {
        ASSERT_LT(pos[i], code_bits(len, c));
        if (i) {
          ASSERT_LT(pos[i - 1], pos[i]);
        }
      }
      if (rc != 0) {
        ++failures;
        ASSERT_EQ(rc, -1);
        ASSERT_EQ(out, std::vector<uint8_t>(len, 0x5A));
        continue;
      }
      ++successes;
      // A noise word may lie within t bits of the sent codeword itself (for
      // an empty message, the only codeword there is); only a word with more
      // than t flips is sure to decode to something else.
      if (!tr.flips.empty()) {
        ASSERT_NE(out, tr.data);
      }
      std::vector<uint8_t> other = encode(out, c);
      int distance = 0;
      for (uint64_t p = 0; p < code_bits(len, c); ++p)
        distance += ((other[p / 8] ^ tr.received[p / 8]) >> (7 - p % 8)) & 1;
      ASSERT_EQ(distance, corrected);
      ASSERT_LE(distance, c->t);
      ASSERT_EQ(k, corrected);
      // The located flips turn the received word into a genuine codeword.
      std::vector<uint8_t> fixed = tr.received;
      for (int i = 0; i < k; ++i) flip_bit(fixed, pos[i]);
      ASSERT_TRUE(remainder_is_zero(fixed, len, c));
      ASSERT_TRUE(std::equal(out.begin(), out.end(), fixed.begin()));
    }
  }
  printf("t+1 to t+3 errors or noise: %d refused, %d decoded to another codeword\n", failures,
         successes);
}

// Lambda(x) = prod (1 + X_i x), X_i = alpha^(N-1-p) for each error position p.
std::vector<uint32_t> locator_of(const std::vector<uint64_t>& positions, uint64_t nbits,
                                 const GaloisField* f) {
  std::vector<uint32_t> lambda = {1};
  for (uint64_t p : positions) {
    uint32_t x = f->exp[(nbits - 1 - p) % f->n];
    std::vector<uint32_t> next(lambda.size() + 1, 0);
    for (size_t i = 0; i < lambda.size(); ++i) {
      next[i] ^= lambda[i];
      next[i + 1] ^= gf_mul(lambda[i], x, f);
    }
    lambda = next;
  }
  return lambda;
}

TEST(BchBerlekampMassey, FindsTheLocatorOfTheErrors) {
  auto rng = seeded_rng();
  for (uint16_t id : {2, 7, 11, 16, 22, 26, 46, 52, 82}) {
    const BchCode* c = bch_code_by_id(id);
    BchEncoder* enc = bch_encoder_new(c);
    ASSERT_NE(enc, nullptr);
    for (int trial = 0; trial < 10; ++trial) {
      const size_t cap = std::min<size_t>(bch_data_bytes(c), 100);
      Trial tr = make_trial(rng, c, rng() % (cap + 1), 1 + int(rng() % c->t));
      SCOPED_TRACE(describe(c, tr));
      const size_t len = tr.data.size();
      std::vector<uint8_t> rem(enc->parity_bytes);
      bch_remainder(tr.received.data(), len, tr.received.data() + len, enc, rem.data());
      const GaloisField* f = gf_get_field(c->m);
      ASSERT_NE(f, nullptr);
      std::vector<uint32_t> s(2 * c->t);
      bch_syndromes_of_remainder(rem.data(), c->parity_bits, c->t, f, s.data());
      std::vector<uint32_t> locator(34, 0xDEAD);
      int L = bch_berlekamp_massey(s.data(), c->t, f->poly, c->m, locator.data());
      ASSERT_EQ(L, int(tr.flips.size()));
      EXPECT_EQ(std::vector<uint32_t>(locator.begin(), locator.begin() + L + 1),
                locator_of(tr.flips, code_bits(len, c), f));
      uint64_t pos[32];
      ASSERT_EQ(bch_chien_search(locator.data(), L, code_bits(len, c), f, pos), L);
      EXPECT_EQ(std::vector<uint64_t>(pos, pos + L), tr.flips);
    }
    bch_encoder_free(enc);
  }
}

TEST(BchBerlekampMassey, DegreesBeyondTheKeptCoefficients) {
  const GaloisField* f = gf_get_field(12);
  ASSERT_NE(f, nullptr);
  std::vector<uint32_t> locator(40, 0xDEAD);
  // No steps at all.
  EXPECT_EQ(bch_berlekamp_massey(nullptr, 0, f->poly, 12, locator.data()), 0);
  EXPECT_EQ(locator[0], 1u);
  EXPECT_EQ(locator[1], 0xDEADu);
  // A first nonzero discrepancy at the last of 64 steps: L = 64, but only
  // the 33 kept coefficients are written, and C does not change.
  std::vector<uint32_t> s(64, 0);
  s[63] = 7;
  locator.assign(40, 0xDEAD);
  EXPECT_EQ(bch_berlekamp_massey(s.data(), 32, f->poly, 12, locator.data()), 64);
  EXPECT_EQ(locator[0], 1u);
  for (int i = 1; i <= 32; ++i) EXPECT_EQ(locator[i], 0u) << i;
  EXPECT_EQ(locator[33], 0xDEADu);
  // A jump to L = 41 and further steps whose discrepancies reach over
  // degree 32 (the sanitizer build checks nothing is read beyond the kept
  // coefficients).
  auto rng = seeded_rng();
  for (int trial = 0; trial < 50; ++trial) {
    for (int i = 0; i < 64; ++i) s[i] = i < 40 ? 0 : uint32_t(rng() % (f->n + 1));
    s[40] |= 1;
    locator.assign(40, 0xDEAD);
    int L = bch_berlekamp_massey(s.data(), 32, f->poly, 12, locator.data());
    EXPECT_GE(L, 41);
    EXPECT_LE(L, 64);
    EXPECT_EQ(locator[0], 1u);
    EXPECT_EQ(locator[33], 0xDEADu);
  }
}

TEST(BchChienSearch, RootsOutsideAShortenedWordAreNotFound) {
  // Errors placed as if the word were longer: the shorter word's search
  // covers fewer powers of alpha and misses the far roots.
  const GaloisField* f = gf_get_field(10);
  ASSERT_NE(f, nullptr);
  const std::vector<uint64_t> long_positions = {3, 50, 400};
  std::vector<uint32_t> lambda = locator_of(long_positions, 500, f);
  uint64_t pos[32];
  ASSERT_EQ(bch_chien_search(lambda.data(), 3, 500, f, pos), 3);
  EXPECT_EQ(std::vector<uint64_t>(pos, pos + 3), long_positions);
  // The same locator over the last 200 bits only: positions shift by 300,
  // and the roots of positions 3 and 50 fall before the word's start.
  ASSERT_EQ(bch_chien_search(lambda.data(), 3, 200, f, pos), 1);
  EXPECT_EQ(pos[0], 100u);
}

}  // namespace
}  // namespace dunor
