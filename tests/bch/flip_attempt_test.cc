// Syndromes, the search setup and the single bit-flip attempt.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "bch/flip.h"
#include "common/seed.h"
#include "flip_fixture.h"
#include "reference/reference.h"

namespace dunor {
namespace {

using namespace fliptest;

constexpr uint64_t kSeed = 0x5eed0f11b5ULL;

const BchCode* code(uint16_t id) { return bch_code_by_id(id); }

struct EncoderFree {
  void operator()(BchEncoder* e) const { bch_encoder_free(e); }
};
using EncoderPtr = std::unique_ptr<BchEncoder, EncoderFree>;

// The received word as a polynomial (first bit the highest power) at alpha^j,
// straight from its bits: what S_j is by definition.
uint32_t word_at(const Bytes& word, const BchCode* c, size_t data_len, uint32_t j) {
  const GaloisField* f = gf_get_field(c->m);
  return gf_poly_eval_bits(word.data(), code_bits(c, data_len), f->exp[j % f->n], f->poly, c->m);
}

TEST(FlipSyndromes, EqualTheWordEvaluatedAtThePowersOfAlpha) {
  std::mt19937_64 rng(kSeed);
  printf("seed %llu\n", static_cast<unsigned long long>(kSeed));
  for (uint16_t id : {1, 2, 7, 11, 26, 46, 80}) {
    const BchCode* c = code(id);
    for (int trial = 0; trial < 4; ++trial) {
      size_t data_len = 1 + rng() % std::min<uint32_t>(bch_data_bytes(c), 40);
      Received r = beyond_plain(c, data_len, c->t + 1 + trial % 2, rng);
      std::vector<uint32_t> s(2 * c->t);
      ASSERT_EQ(bch_codeword_syndromes(r.word.data(), r.word.size(), data_len, c, s.data()), 0);
      for (int j = 1; j <= 2 * c->t; ++j)
        ASSERT_EQ(s[j - 1], word_at(r.word, c, data_len, j)) << "id " << id << " j " << j;
    }
  }
}

// The syndromes as the decoders compute them (the shared parity register,
// syndromes from the residue) against the reference's (a per-call encoder's
// remainder, evaluated bit by bit), on every code: clean words, words with
// up to t + 2 errors, empty data and data longer than k.
TEST(FlipSyndromes, EqualTheReferenceOnEveryCode) {
  std::mt19937_64 rng(test::test_seed("FlipSyndromes.EqualTheReferenceOnEveryCode"));
  for (const BchCode& code : BCH_CODES) {
    const BchCode* c = &code;
    for (int trial = 0; trial < 6; ++trial) {
      const size_t k = bch_data_bytes(c);
      const size_t data_len = trial == 0   ? 0
                              : trial == 1 ? k + 1 + rng() % 16
                                           : rng() % std::min<size_t>(k + 1, 300);
      Sent s = random_codeword(c, data_len, rng);
      const int errors = static_cast<int>(rng() % (c->t + 3));
      Bytes word = flipped(s.codeword, random_positions(errors, code_bits(c, data_len), rng));
      std::vector<uint32_t> got(2 * c->t, 0xABCD), want(2 * c->t, 0xABCD);
      const int a = bch_codeword_syndromes(word.data(), word.size(), data_len, c, got.data());
      const int b =
          reference::bch_codeword_syndromes(word.data(), word.size(), data_len, c, want.data());
      ASSERT_EQ(a, b) << "id " << c->id << " trial " << trial;
      if (errors == 0) {
        ASSERT_EQ(a, 1);
      }
      ASSERT_EQ(got, want) << "id " << c->id << " trial " << trial;
    }
  }
}

TEST(FlipSyndromes, KnownVectorCleanWordAndBadArguments) {
  // "abc" under id 2 with code bit 5 flipped: S_j = alpha^(32 j).
  const BchCode* c = code(2);
  Bytes word = {0x61, 0x62, 0x63, 0x5F, 0x24};
  std::vector<uint32_t> s(4, 0xFFFF);
  EXPECT_EQ(bch_codeword_syndromes(word.data(), 5, 3, c, s.data()), 1);  // clean: nothing written
  EXPECT_EQ(s, std::vector<uint32_t>(4, 0xFFFF));
  flip(word, 5);
  ASSERT_EQ(bch_codeword_syndromes(word.data(), 5, 3, c, s.data()), 0);
  EXPECT_EQ(s, (std::vector<uint32_t>{116, 73, 103, 2}));

  EXPECT_EQ(bch_codeword_syndromes(word.data(), 4, 3, c, s.data()), -1);
  EXPECT_EQ(bch_codeword_syndromes(word.data(), 6, 3, c, s.data()), -1);
  EXPECT_EQ(bch_codeword_syndromes(nullptr, 5, 3, c, s.data()), -1);
  EXPECT_EQ(bch_codeword_syndromes(word.data(), 5, 3, nullptr, s.data()), -1);
  EXPECT_EQ(bch_codeword_syndromes(word.data(), 5, 3, c, nullptr), -1);

  // The long form checks that its encoder and field belong to the code.
  EncoderPtr enc(bch_encoder_new(c));
  const GaloisField* f = gf_get_field(7);
  EXPECT_EQ(bch_syndromes(word.data(), 5, 3, 7, 2, 14, enc.get(), f, s.data()), 0);
  EXPECT_EQ(bch_syndromes(word.data(), 5, 3, 7, 2, 7, enc.get(), f, s.data()), -1);
  EXPECT_EQ(bch_syndromes(word.data(), 5, 3, 8, 2, 14, enc.get(), f, s.data()), -1);
  // Fewer syndromes than the code has are its first ones; more are refused
  // (beyond 2t they are not the word's).
  std::vector<uint32_t> two(4, 0xFFFF);
  EXPECT_EQ(bch_syndromes(word.data(), 5, 3, 7, 1, 14, enc.get(), f, two.data()), 0);
  EXPECT_EQ(two, (std::vector<uint32_t>{116, 73, 0xFFFF, 0xFFFF}));
  EXPECT_EQ(bch_syndromes(word.data(), 5, 3, 7, 3, 14, enc.get(), f, two.data()), -1);
}

// Setup results: 1 for words plain decoding handles, 0 with the word's
// syndromes beyond them, -1 for a wrong length.
TEST(FlipSetup, HandsBackEncoderFieldAndSyndromesOnlyWhenASearchIsNeeded) {
  std::mt19937_64 rng(kSeed + 1);
  const BchCode* c = code(11);
  const size_t data_len = 30;
  Sent clean = random_codeword(c, data_len, rng);
  struct Case {
    const char* name;
    int errors;
    int expected;
  };
  for (const Case& k : {Case{"clean", 0, 1}, Case{"t errors", 8, 1}, Case{"t + 1 errors", 9, 0}}) {
    Bytes word = k.errors <= c->t ? flipped(clean.codeword,
                                            random_positions(k.errors, code_bits(c, data_len), rng))
                                  : beyond_plain(c, data_len, k.errors, rng).word;
    const BchEncoder* enc = reinterpret_cast<BchEncoder*>(1);
    const GaloisField* field = reinterpret_cast<GaloisField*>(1);
    uint32_t* syn = reinterpret_cast<uint32_t*>(1);
    ASSERT_EQ(bch_flip_decode_setup(word.data(), word.size(), data_len, c, &enc, &field, &syn),
              k.expected)
        << k.name;
    if (k.expected == 1) {
      EXPECT_EQ(enc, nullptr);
      EXPECT_EQ(field, nullptr);
      EXPECT_EQ(syn, nullptr);
      continue;
    }
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->code, c);
    EXPECT_EQ(field, gf_get_field(c->m));
    std::vector<uint32_t> expect = syndromes_of(word, data_len, c);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), syn));
    free(syn);
    // The encoder is the code's shared one: the same record every time.
    const BchEncoder* again = nullptr;
    ASSERT_EQ(bch_flip_decode_setup(word.data(), word.size(), data_len, c, &again, &field, &syn),
              0);
    EXPECT_EQ(again, enc);
    free(syn);
  }
  const BchEncoder* enc;
  const GaloisField* field;
  uint32_t* syn;
  EXPECT_EQ(bch_flip_decode_setup(clean.codeword.data(), clean.codeword.size() - 1, data_len, c,
                                  &enc, &field, &syn),
            -1);
  EXPECT_EQ(bch_flip_decode_setup(clean.codeword.data(), clean.codeword.size() + 1, data_len, c,
                                  &enc, &field, &syn),
            -1);
  Bytes word = beyond_plain(c, data_len, 9, rng).word;
  EXPECT_EQ(bch_flip_decode_setup(word.data(), word.size(), data_len, nullptr, &enc, &field, &syn),
            -1);
  EXPECT_EQ(bch_flip_decode_setup(word.data(), word.size(), data_len, c, nullptr, &field, &syn),
            -1);
  EXPECT_EQ(bch_flip_decode_setup(word.data(), word.size(), data_len, c, &enc, &field, nullptr),
            -1);
}

// Calls the attempt on a word of code c with the given adjusted syndromes.
struct Attempt {
  const BchCode* c;
  size_t data_len;
  EncoderPtr enc{bch_encoder_new(c)};
  const GaloisField* field = gf_get_field(c->m);
  FlipDecodeStats stats{};
  Bytes out;

  Attempt(const BchCode* code, size_t len) : c(code), data_len(len) {}

  int run(const std::vector<uint32_t>& syndromes, const Bytes& word, const Positions& flips) {
    out.assign(data_len + 1, 0);
    int r = bch_flip_decode_attempt(syndromes.data(), word.data(), word.size(), data_len, c->m,
                                    c->t, c->parity_bits, flips.data(),
                                    static_cast<int>(flips.size()), field, enc.get(), out.data(),
                                    &stats);
    out.resize(data_len);
    return r;
  }
};

TEST(FlipAttempt, TrueGuessesRecoverTheDataAndCountOnce) {
  std::mt19937_64 rng(kSeed + 2);
  printf("seed %llu\n", static_cast<unsigned long long>(kSeed + 2));
  for (uint16_t id : {2, 7, 11, 26, 46, 80}) {
    const BchCode* c = code(id);
    for (int guessed = 1; guessed <= 2; ++guessed) {
      size_t data_len = 1 + rng() % std::min<uint32_t>(bch_data_bytes(c), 60);
      Received r = beyond_plain(c, data_len, c->t + guessed, rng);
      Positions guess(r.errors.begin(), r.errors.begin() + guessed);
      Attempt a(c, data_len);
      ASSERT_EQ(a.run(syndromes_of(flipped(r.word, guess), data_len, c), r.word, guess), 1)
          << "id " << id << " guessed " << guessed;
      EXPECT_EQ(a.out, r.sent.data);
      EXPECT_TRUE(same_stats(a.stats, FlipDecodeStats{1, 1, 1, 0, 0})) << stats_text(a.stats);
    }
  }
}

TEST(FlipAttempt, AGuessThatAloneMakesTheWordValidNeedsNoLocator) {
  std::mt19937_64 rng(kSeed + 3);
  const BchCode* c = code(11);
  Sent s = random_codeword(c, 20, rng);
  for (uint64_t p : {uint64_t{0}, uint64_t{77}, code_bits(c, 20) - 1}) {
    Bytes word = flipped(s.codeword, {p});
    Attempt a(c, 20);
    // All adjusted syndromes zero: L = 0.
    ASSERT_EQ(a.run(std::vector<uint32_t>(2 * c->t, 0), word, {p}), 1);
    EXPECT_EQ(a.out, s.data);
    EXPECT_TRUE(same_stats(a.stats, FlipDecodeStats{1, 1, 1, 0, 0})) << stats_text(a.stats);
    // The same zero syndromes with a guess that leaves the word invalid: the
    // locator is accepted, the verification fails.
    Attempt wrong(c, 20);
    EXPECT_EQ(wrong.run(std::vector<uint32_t>(2 * c->t, 0), word, {(p + 1) % code_bits(c, 20)}), 0);
    EXPECT_TRUE(same_stats(wrong.stats, FlipDecodeStats{1, 1, 0, 0, 0})) << stats_text(wrong.stats);
  }
}

// Polynomials over GF(2^m), lowest coefficient first.
using Poly = std::vector<uint32_t>;

Poly poly_mul(const Poly& a, const Poly& b, const GaloisField* f) {
  Poly r(a.size() + b.size() - 1, 0);
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j) r[i + j] ^= gf_mul(a[i], b[j], f);
  return r;
}

uint32_t poly_at(const Poly& p, uint32_t x, const GaloisField* f) {
  uint32_t v = 0;
  for (size_t i = p.size(); i-- > 0;) v = gf_mul(v, x, f) ^ p[i];
  return v;
}

// 2t syndromes for which Berlekamp-Massey returns exactly the locator lam
// (degree L <= t): L random starting values continued by the recurrence
// lam describes, drawn again until the sequence needs all L terms.
std::vector<uint32_t> syndromes_for_locator(const Poly& lam, int t, const GaloisField* f,
                                            std::mt19937_64& rng) {
  const int L = static_cast<int>(lam.size()) - 1;
  for (;;) {
    std::vector<uint32_t> s(2 * t);
    for (int i = 0; i < L; ++i) s[i] = 1 + rng() % f->n;
    for (int i = L; i < 2 * t; ++i) {
      uint32_t v = 0;
      for (int k = 1; k <= L; ++k) v ^= gf_mul(lam[k], s[i - k], f);
      s[i] = v;
    }
    uint32_t got[BCH_MAX_LOCATOR_DEGREE + 1];
    if (bch_berlekamp_massey(s.data(), t, f->poly, f->m, got) == L &&
        std::equal(lam.begin(), lam.end(), got))
      return s;
  }
}

TEST(FlipAttempt, RootCountTestRejectsLocatorsWithoutDistinctRootsBeforeTheChienSearch) {
  std::mt19937_64 rng(kSeed + 4);
  printf("seed %llu\n", static_cast<unsigned long long>(kSeed + 4));
  const BchCode* c = code(11);  // m = 10, t = 8
  const size_t data_len = bch_data_bytes(c);  // full length: every root is a position
  const GaloisField* f = gf_get_field(c->m);
  auto element = [&] { return static_cast<uint32_t>(1 + rng() % f->n); };
  // A quadratic 1 + b x + c x^2 with no root in the field.
  auto irreducible_quadratic = [&] {
    for (;;) {
      Poly q = {1, element(), element()};
      bool root = false;
      for (uint32_t x = 1; x <= f->n && !root; ++x) root = poly_at(q, x, f) == 0;
      if (!root) return q;
    }
  };
  auto linear = [&] { return Poly{1, element()}; };
  Sent s = random_codeword(c, data_len, rng);
  Bytes word = flipped(s.codeword, {3});
  struct Case {
    const char* name;
    Poly lam;
    FlipDecodeStats stats;
  };
  for (int trial = 0; trial < 4; ++trial) {
    Poly u = linear();
    Poly distinct = poly_mul(poly_mul(linear(), linear(), f), linear(), f);
    const Case cases[] = {
        {"repeated root", poly_mul(poly_mul(u, u, f), linear(), f), {1, 0, 0, 0, 0}},
        {"square of a linear factor", poly_mul(u, u, f), {1, 0, 0, 0, 0}},
        {"irreducible quadratic factor", poly_mul(irreducible_quadratic(), linear(), f),
         {1, 0, 0, 0, 0}},
        {"irreducible quadratic", irreducible_quadratic(), {1, 0, 0, 0, 0}},
        // Three distinct roots pass and reach the Chien search; that they lead
        // to no codeword is the verification's business.
        {"distinct roots", distinct, {1, 1, 0, 0, 0}},
    };
    for (const Case& k : cases) {
      std::vector<uint32_t> syn = syndromes_for_locator(k.lam, c->t, f, rng);
      Attempt a(c, data_len);
      EXPECT_EQ(a.run(syn, word, {3}), 0) << k.name;
      EXPECT_TRUE(same_stats(a.stats, k.stats)) << k.name << " " << stats_text(a.stats);
    }
  }
}

TEST(FlipAttempt, LocatorsTheDegreeTestRejects) {
  std::mt19937_64 rng(kSeed + 5);
  struct Case {
    const char* name;
    uint16_t id;
    std::vector<uint32_t> syndromes;
    FlipDecodeStats stats;
  };
  const Case cases[] = {
      // Only S_2t nonzero: L = 2t.
      {"degree 2t", 11, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0}},
      {"degree t + 1", 7, {0, 0, 0, 0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}},
      // Berlekamp-Massey ends with L = 2 and Lambda = 1: a locator whose top
      // coefficient vanished has no L roots and cannot be made monic.
      {"vanished top coefficient", 6, {0, 1, 0, 0}, {1, 0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    const BchCode* c = code(k.id);
    ASSERT_EQ(static_cast<int>(k.syndromes.size()), 2 * c->t) << k.name;
    const GaloisField* f = gf_get_field(c->m);
    uint32_t lam[BCH_MAX_LOCATOR_DEGREE + 1];
    int L = bch_berlekamp_massey(k.syndromes.data(), c->t, f->poly, c->m, lam);
    EXPECT_TRUE(L > c->t || lam[L] == 0) << k.name << " L " << L;
    Sent s = random_codeword(c, 10, rng);
    Attempt a(c, 10);
    EXPECT_EQ(a.run(k.syndromes, flipped(s.codeword, {1}), {1}), 0) << k.name;
    EXPECT_TRUE(same_stats(a.stats, k.stats)) << k.name << " " << stats_text(a.stats);
  }
}

TEST(FlipAttempt, RootsOutsideAShortenedWordAreNeverFound) {
  std::mt19937_64 rng(kSeed + 6);
  const BchCode* c = code(11);
  const size_t data_len = 4;  // N = 112 of n = 1023
  const GaloisField* f = gf_get_field(c->m);
  const uint64_t nbits = code_bits(c, data_len);
  // Two roots: one at a position of the word, one at degree 500, beyond it.
  // Lambda(x) = (1 + alpha^e1 x)(1 + alpha^500 x).
  const uint64_t inside = 40;
  Poly lam = poly_mul(Poly{1, f->exp[nbits - 1 - inside]}, Poly{1, f->exp[500]}, f);
  Sent s = random_codeword(c, data_len, rng);
  Attempt a(c, data_len);
  EXPECT_EQ(a.run(syndromes_for_locator(lam, c->t, f, rng), s.codeword, {7}), 0);
  EXPECT_TRUE(same_stats(a.stats, FlipDecodeStats{1, 1, 0, 0, 0})) << stats_text(a.stats);
}

TEST(FlipAttempt, GuessesOutsideTheWordAreRefusedUncounted) {
  std::mt19937_64 rng(kSeed + 7);
  const BchCode* c = code(7);
  Sent s = random_codeword(c, 10, rng);
  std::vector<uint32_t> zero(2 * c->t, 0);
  Attempt a(c, 10);
  EXPECT_EQ(a.run(zero, s.codeword, {code_bits(c, 10)}), 0);
  EXPECT_EQ(a.run(zero, s.codeword, {0, ~uint64_t{0}}), 0);
  EXPECT_EQ(a.run(zero, s.codeword, {}), 0);
  EXPECT_EQ(a.run(zero, s.codeword, {1, 2, 3}), 0);
  EXPECT_TRUE(same_stats(a.stats, FlipDecodeStats{0, 0, 0, 0, 0})) << stats_text(a.stats);
}

}  // namespace
}  // namespace dunor

namespace dunor {
namespace {

// The attempt against its plain form on many seeded inputs: adjusted
// syndromes of real words with right and wrong guesses, syndromes of chosen
// locators, random and sparse syndromes. Result, data and counters agree.
TEST(FlipAttempt, FastFormEqualsThePlainForm) {
  const uint64_t seed = kSeed + 8;
  printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  struct Case {
    uint16_t id;
    size_t data_len;
    int trials;
  };
  // Every strength, degrees 7 to 22, short and full-length words, and one
  // word longer than k (positions then share powers of alpha).
  const Case cases[] = {{1, 15, 400}, {1, 18, 200}, {2, 14, 400}, {5, 40, 300}, {6, 60, 300},
                        {7, 59, 300}, {11, 117, 300}, {11, 6, 300}, {16, 40, 200},
                        {26, 30, 200}, {46, 20, 100}, {57, 12, 40}, {80, 8, 30}};
  int accepted = 0, verified = 0;
  for (const Case& k : cases) {
    const BchCode* c = code(k.id);
    const GaloisField* f = gf_get_field(c->m);
    const uint64_t nbits = code_bits(c, k.data_len);
    Attempt fast(c, k.data_len), plain(c, k.data_len);
    for (int trial = 0; trial < k.trials; ++trial) {
      Sent s = random_codeword(c, k.data_len, rng);
      int errors = c->t + 1 + static_cast<int>(rng() % 3);
      if (static_cast<uint64_t>(errors) > nbits) errors = static_cast<int>(nbits);
      Positions err = random_positions(errors, nbits, rng);
      Bytes word = flipped(s.codeword, err);
      Positions guess = random_positions(1 + static_cast<int>(rng() % 2), nbits, rng);
      if (rng() % 2) guess[0] = err[0];
      if (guess.size() == 2 && rng() % 2) guess[1] = err[1 % err.size()];
      std::vector<uint32_t> syn;
      switch (trial % 5) {
        case 0:
        case 1:
          syn = syndromes_of(flipped(word, guess), k.data_len, c);
          break;
        case 2: {  // a locator with roots inside the word, maybe a repeated one
          int L = 1 + static_cast<int>(rng() % c->t);
          Poly lam = {1};
          Positions roots = random_positions(L, nbits, rng);
          if (L >= 2 && rng() % 3 == 0) roots[1] = roots[0];
          for (uint64_t p : roots) lam = poly_mul(lam, Poly{1, f->exp[(nbits - 1 - p) % f->n]}, f);
          syn = syndromes_for_locator(lam, c->t, f, rng);
          break;
        }
        case 3:  // random
          syn.resize(2 * c->t);
          for (auto& v : syn) v = static_cast<uint32_t>(rng() % (f->n + 1));
          break;
        case 4:  // sparse
          syn.assign(2 * c->t, 0);
          for (int i = 0; i < 2; ++i)
            syn[rng() % syn.size()] = static_cast<uint32_t>(1 + rng() % f->n);
          break;
      }
      int a = fast.run(syn, word, guess);
      Bytes fast_out = fast.out;
      int b = 0;
      plain.out.assign(k.data_len + 1, 0);
      b = detail::bch_flip_decode_attempt_reference(
          syn.data(), word.data(), word.size(), k.data_len, c->m, c->t, c->parity_bits,
          guess.data(), static_cast<int>(guess.size()), f, plain.enc.get(), plain.out.data(),
          &plain.stats);
      plain.out.resize(k.data_len);
      ASSERT_EQ(a, b) << "id " << k.id << " trial " << trial;
      if (a) {
        ASSERT_EQ(fast_out, plain.out) << "id " << k.id << " trial " << trial;
      }
      ASSERT_TRUE(same_stats(fast.stats, plain.stats))
          << "id " << k.id << " trial " << trial << " " << stats_text(fast.stats) << " vs "
          << stats_text(plain.stats);
    }
    accepted += fast.stats.locators_accepted;
    verified += fast.stats.verified;
  }
  // The comparison reached the Chien search and the verification often.
  EXPECT_GT(accepted, 500);
  EXPECT_GT(verified, 200);
}

}  // namespace
}  // namespace dunor
