// The one- and two-bit searches and the suspect positions.
#include <gtest/gtest.h>

#include "bch/flip.h"
#include "flip_fixture.h"

namespace dunor {
namespace {

using namespace fliptest;

constexpr uint64_t kSeed = 0xf11b5ea2c4ULL;

const BchCode* code(uint16_t id) { return bch_code_by_id(id); }

bool all_distinct(const std::vector<Bytes>& v) {
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t j = i + 1; j < v.size(); ++j)
      if (v[i] == v[j]) return false;
  return true;
}

bool contains(const std::vector<Bytes>& v, const Bytes& b) {
  return std::find(v.begin(), v.end(), b) != v.end();
}

Outcome search(bool two, const Bytes& word, size_t data_len, const BchCode* c, int max,
               const Positions& suspects, double deadline = -1) {
  bool intact = false;
  Outcome o = run_search(two ? bch_flip2_decode : bch_flip1_decode, word, data_len, c, max,
                         suspects, deadline, &intact);
  EXPECT_TRUE(intact) << "bytes written beyond the " << o.result << " candidates";
  EXPECT_TRUE(all_distinct(o.candidates));
  EXPECT_EQ(o.stats.candidates, std::max(o.result, 0));
  return o;
}

// The search gives exactly the reference's candidates, in order, and counters.
Outcome expect_reference(bool two, const Bytes& word, size_t data_len, const BchCode* c, int max,
                         const Positions& suspects, double deadline = -1) {
  Outcome got = search(two, word, data_len, c, max, suspects, deadline);
  ReferenceSearch ref(word, data_len, c, max);
  Outcome want = two ? ref.flip2(suspects) : ref.flip1(suspects);
  EXPECT_EQ(got.result, want.result);
  EXPECT_TRUE(got.candidates == want.candidates);
  EXPECT_TRUE(same_stats(got.stats, want.stats))
      << "got " << stats_text(got.stats) << " want " << stats_text(want.stats);
  return got;
}

TEST(FlipSearch, WordsPlainDecodingHandlesNeedNoSearch) {
  std::mt19937_64 rng(kSeed);
  const BchCode* c = code(11);
  Sent s = random_codeword(c, 25, rng);
  for (int errors : {0, 1, 8}) {
    Bytes word = flipped(s.codeword, random_positions(errors, code_bits(c, 25), rng));
    for (bool two : {false, true}) {
      Outcome o = search(two, word, 25, c, 64, {5, 9});
      EXPECT_EQ(o.result, 0) << errors << " errors";
      EXPECT_TRUE(same_stats(o.stats, FlipDecodeStats{})) << stats_text(o.stats);
    }
  }
}

TEST(FlipSearch, BadArgumentsAndEmptyRoom) {
  std::mt19937_64 rng(kSeed + 1);
  const BchCode* c = code(7);
  Received r = beyond_plain(c, 10, 5, rng);
  uint8_t out[64];
  for (auto fn : {bch_flip1_decode, bch_flip2_decode}) {
    FlipDecodeStats st{3, 3, 3, 3, 3};
    EXPECT_EQ(fn(r.word.data(), r.word.size(), 10, nullptr, out, 4, nullptr, 0, &st, -1), -1);
    EXPECT_TRUE(same_stats(st, FlipDecodeStats{}));
    EXPECT_EQ(fn(nullptr, r.word.size(), 10, c, out, 4, nullptr, 0, &st, -1), -1);
    EXPECT_EQ(fn(r.word.data(), r.word.size(), 10, c, nullptr, 4, nullptr, 0, &st, -1), -1);
    EXPECT_EQ(fn(r.word.data(), r.word.size() - 1, 10, c, out, 4, nullptr, 0, &st, -1), -1);
    EXPECT_EQ(fn(r.word.data(), r.word.size(), 10, c, out, 4, nullptr, 0, nullptr, -1) >= 0, true);
    for (int max : {0, -3}) {
      st = FlipDecodeStats{3, 3, 3, 3, 3};
      EXPECT_EQ(fn(r.word.data(), r.word.size(), 10, c, out, max, nullptr, 0, &st, -1), 0);
      EXPECT_TRUE(same_stats(st, FlipDecodeStats{})) << stats_text(st);
    }
    // A null suspect list is an empty one whatever its count.
    Outcome none = search(fn == bch_flip2_decode, r.word, 10, c, 64, {});
    st = FlipDecodeStats{};
    EXPECT_EQ(fn(r.word.data(), r.word.size(), 10, c, out, 64, nullptr, 1000, &st, -1),
              none.result);
    EXPECT_TRUE(same_stats(st, none.stats)) << stats_text(st);
  }
}

TEST(FlipSearch, OneBitBeyondTFoundFromASuspectAndByTheSweep) {
  std::mt19937_64 rng(kSeed + 2);
  printf("seed %llu\n", static_cast<unsigned long long>(kSeed + 2));
  for (uint16_t id : {2, 7, 11, 26}) {
    const BchCode* c = code(id);
    for (int trial = 0; trial < 3; ++trial) {
      size_t data_len = 1 + rng() % std::min<uint32_t>(bch_data_bytes(c), 24);
      Received r = beyond_plain(c, data_len, c->t + 1, rng);
      SCOPED_TRACE("id " + std::to_string(id) + " data_len " + std::to_string(data_len));
      // Phase 1: the first attempt, on the true position, fills the one slot.
      Outcome first = search(false, r.word, data_len, c, 1, {r.errors[0], 3});
      ASSERT_EQ(first.result, 1);
      EXPECT_EQ(first.candidates[0], r.sent.data);
      EXPECT_TRUE(same_stats(first.stats, FlipDecodeStats{1, 1, 1, 1, 0}))
          << stats_text(first.stats);
      // The sweep: every position tried once, the true data among the results.
      Outcome sweep = expect_reference(false, r.word, data_len, c, 64, {});
      EXPECT_TRUE(contains(sweep.candidates, r.sent.data));
      if (sweep.result < 64) {
        EXPECT_EQ(static_cast<uint64_t>(sweep.stats.attempts), code_bits(c, data_len));
      }
    }
  }
}

TEST(FlipSearch, TwoBitsBeyondTFoundFromTwoSuspects) {
  std::mt19937_64 rng(kSeed + 3);
  printf("seed %llu\n", static_cast<unsigned long long>(kSeed + 3));
  for (uint16_t id : {2, 7, 11, 26}) {
    const BchCode* c = code(id);
    size_t data_len = 1 + rng() % std::min<uint32_t>(bch_data_bytes(c), 24);
    Received r = beyond_plain(c, data_len, c->t + 2, rng);
    SCOPED_TRACE("id " + std::to_string(id));
    Outcome first = search(true, r.word, data_len, c, 1, {r.errors[1], r.errors[0]});
    ASSERT_EQ(first.result, 1);
    EXPECT_EQ(first.candidates[0], r.sent.data);
    EXPECT_TRUE(same_stats(first.stats, FlipDecodeStats{1, 1, 1, 1, 0})) << stats_text(first.stats);
    // Among other suspects, the true pair is still found in phase 1.
    const uint64_t nbits = code_bits(c, data_len);
    Outcome among = search(true, r.word, data_len, c, 64,
                           {(r.errors[0] + 1) % nbits, r.errors[0], nbits, r.errors[1]});
    EXPECT_TRUE(contains(among.candidates, r.sent.data));
  }
}

// Whole searches against the plain reference: suspects in and out of range,
// duplicated, and caps that end the search in either phase.
TEST(FlipSearch, SearchesMatchTheReference) {
  std::mt19937_64 rng(kSeed + 4);
  printf("seed %llu\n", static_cast<unsigned long long>(kSeed + 4));
  struct Case {
    uint16_t id;
    size_t data_len;
    int extra;  // errors beyond t
    int max;
  };
  const Case cases[] = {{1, 12, 1, 200}, {1, 9, 2, 5},  {2, 12, 1, 64}, {2, 7, 2, 3},
                        {7, 8, 1, 64},   {7, 12, 2, 64}, {11, 8, 2, 64}, {11, 4, 1, 2},
                        {7, 0, 1, 64},  // a word of parity only: one empty candidate at most
                        {26, 4, 1, 64}, {43, 6, 1, 64}};  // m = 13 and 16
  for (const Case& k : cases) {
    const BchCode* c = code(k.id);
    const uint64_t nbits = code_bits(c, k.data_len);
    Received r = beyond_plain(c, k.data_len, c->t + k.extra, rng);
    Positions suspects = random_positions(3, nbits, rng);
    suspects.push_back(r.errors[0]);
    suspects.push_back(nbits + rng() % 100);
    suspects.push_back(suspects[0]);
    for (bool two : {false, true}) {
      SCOPED_TRACE("id " + std::to_string(k.id) + (two ? " flip2" : " flip1") + " max " +
                   std::to_string(k.max));
      expect_reference(two, r.word, k.data_len, c, k.max, suspects);
      expect_reference(two, r.word, k.data_len, c, k.max, {});
      // A deadline far ahead changes nothing (the clock is read all along).
      if (k.id <= 2)
        expect_reference(two, r.word, k.data_len, c, k.max, suspects, monotonic_seconds() + 3600);
    }
  }
}

TEST(FlipSearch, CandidateCaps) {
  std::mt19937_64 rng(kSeed + 5);
  // Under a code of t = 1 most guesses reach some codeword.
  const BchCode* c = code(5);
  const size_t data_len = 55;
  Received r = beyond_plain(c, data_len, 2, rng);
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "flip2" : "flip1");
    Outcome capped = expect_reference(two, r.word, data_len, c, 200, {});
    EXPECT_EQ(capped.result, BCH_FLIP_MAX_CANDIDATES);
    // The pair loop of the suspects stops at the cap as well.
    Outcome few = expect_reference(two, r.word, data_len, c, 3,
                                   random_positions(20, code_bits(c, data_len), rng));
    EXPECT_EQ(few.result, 3);
    if (two) {
      EXPECT_LE(few.stats.attempts, 190);  // all within phase 1
    }
  }
}

TEST(FlipSearch, SuspectsBeyondTheWordAreIgnoredAndDuplicatesGiveNoDuplicates) {
  std::mt19937_64 rng(kSeed + 6);
  const BchCode* c = code(7);
  const size_t data_len = 9;
  const uint64_t nbits = code_bits(c, data_len);
  Received r = beyond_plain(c, data_len, c->t + 1, rng);
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "flip2" : "flip1");
    Outcome none = search(two, r.word, data_len, c, 64, {});
    Outcome beyond = search(two, r.word, data_len, c, 64, {nbits, nbits + 1, ~uint64_t{0}});
    EXPECT_TRUE(beyond.candidates == none.candidates);
    EXPECT_TRUE(same_stats(beyond.stats, none.stats)) << stats_text(beyond.stats);
  }
  const uint64_t p = r.errors[0];
  Outcome dup = expect_reference(false, r.word, data_len, c, 64, {p, p, p});
  EXPECT_TRUE(contains(dup.candidates, r.sent.data));
  // Three attempts on p in phase 1, each verified, one candidate from them.
  ASSERT_GE(dup.result, 1);
  EXPECT_EQ(dup.candidates[0], r.sent.data);
  Outcome once = search(false, r.word, data_len, c, 64, {p});
  EXPECT_EQ(dup.stats.attempts, once.stats.attempts + 2);
  EXPECT_EQ(dup.stats.verified, once.stats.verified + 2);
  EXPECT_TRUE(dup.candidates == once.candidates);
}

TEST(FlipSearch, APastDeadlineStopsAtTheFirstClockReading) {
  std::mt19937_64 rng(kSeed + 7);
  const BchCode* c = code(11);
  const size_t data_len = 20;
  const uint64_t nbits = code_bits(c, data_len);
  Received r = beyond_plain(c, data_len, c->t + 2, rng);
  struct Case {
    const char* name;
    bool two;
    Positions suspects;
    int attempts;
  };
  const Case cases[] = {
      {"flip1 after the first suspect", false, {r.errors[0], 3}, 1},
      {"flip1 after position 0", false, {}, 1},
      {"flip1 with suspects beyond the word", false, {nbits, nbits + 9}, 1},
      {"flip2 after the first pair", true, {r.errors[0], 70, r.errors[1]}, 1},
      // Without two suspects the first reading follows b = 0 of the first
      // first position, which is skipped (a = 0, or b = 0 below the frontier).
      {"flip2 without suspects", true, {}, 0},
      {"flip2 with one suspect", true, {50}, 0},
  };
  const double past = monotonic_seconds() - 1;
  for (const Case& k : cases) {
    Outcome o = search(k.two, r.word, data_len, c, 64, k.suspects, past);
    EXPECT_EQ(o.stats.timed_out, 1) << k.name;
    EXPECT_EQ(o.stats.attempts, k.attempts) << k.name;
    EXPECT_EQ(o.result, o.stats.verified > 0 ? 1 : 0) << k.name;
  }
}

TEST(FlipSuspects, LocatedPositionsThenThoseOfTheSecondPassThenNeighbours) {
  std::mt19937_64 rng(kSeed + 8);
  const BchCode* c = code(11);
  const size_t data_len = 16;
  const uint64_t nbits = code_bits(c, data_len);
  Sent s = random_codeword(c, data_len, rng);
  // Three errors, two at the ends of the word: the locator finds them all, the
  // second pass nothing, and the ends have one neighbour each.
  Bytes word = flipped(s.codeword, {nbits - 1, 0, 57});
  uint64_t out[40];
  ASSERT_EQ(bch_suspect_positions(word.data(), word.size(), data_len, c, out, 40), 7);
  EXPECT_EQ(Positions(out, out + 7), (Positions{0, 57, nbits - 1, 1, 56, 58, nbits - 2}));
  ASSERT_EQ(bch_suspect_positions(word.data(), word.size(), data_len, c, out, 2), 2);
  EXPECT_EQ(Positions(out, out + 2), (Positions{0, 57}));
  // Neighbours that are located positions themselves appear once.
  word = flipped(s.codeword, {10, 11});
  ASSERT_EQ(bch_suspect_positions(word.data(), word.size(), data_len, c, out, 40), 4);
  EXPECT_EQ(Positions(out, out + 4), (Positions{10, 11, 9, 12}));

  EXPECT_EQ(bch_suspect_positions(s.codeword.data(), s.codeword.size(), data_len, c, out, 40), 0);
  EXPECT_EQ(bch_suspect_positions(word.data(), word.size(), data_len, nullptr, out, 40), 0);
  EXPECT_EQ(bch_suspect_positions(word.data(), word.size(), data_len, c, nullptr, 40), 0);
  EXPECT_EQ(bch_suspect_positions(word.data(), word.size(), data_len, c, out, 0), 0);
  EXPECT_EQ(bch_suspect_positions(word.data(), word.size() + 1, data_len, c, out, 40), 0);
}

// Beyond t: the same composition, whatever the two passes find. (On words
// of these codes the second pass finds nothing: the first pass's locator
// leaves, once its found roots are flipped, a factor without roots in the
// word.)
TEST(FlipSuspects, BeyondTTheListFollowsBothPassesAndIsCutAtMax) {
  std::mt19937_64 rng(kSeed + 9);
  printf("seed %llu\n", static_cast<unsigned long long>(kSeed + 9));
  const BchCode* c = code(7);
  const size_t data_len = 20;
  const uint64_t nbits = code_bits(c, data_len);
  for (int trial = 0; trial < 60; ++trial) {
    Received r;
    r.sent = random_codeword(c, data_len, rng);
    r.word = flipped(r.sent.codeword, random_positions(c->t + 1 + trial % 4, nbits, rng));
    uint64_t a[33], b[33];
    int na = bch_locate_errors(r.word.data(), r.word.size(), data_len, c, a);
    Positions want;
    auto add = [&](uint64_t p) {
      if (std::find(want.begin(), want.end(), p) == want.end()) want.push_back(p);
    };
    if (na > 0) {
      Bytes w = flipped(r.word, Positions(a, a + na));
      int nb = bch_locate_errors(w.data(), w.size(), data_len, c, b);
      for (int i = 0; i < na; ++i) add(a[i]);
      for (int i = 0; i < nb; ++i) add(b[i]);
      for (int i = 0; i < na; ++i) {
        if (a[i] > 0) add(a[i] - 1);
        if (a[i] + 1 < nbits) add(a[i] + 1);
      }
    }
    for (int max : {1, 3, 1000}) {
      std::vector<uint64_t> out(1000);
      int n = bch_suspect_positions(r.word.data(), r.word.size(), data_len, c, out.data(), max);
      size_t expect = std::min<size_t>(want.size(), max);
      ASSERT_EQ(n, static_cast<int>(expect)) << "trial " << trial;
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + expect, out.begin()));
    }
  }
}

}  // namespace
}  // namespace dunor
