// The bit-flip decoders when memory runs out.
//
// malloc is wrapped by the linker: while a refusal is armed, the call of
// the given size that comes after `skip` others of that size returns null
// (with sticky, that call and every later one of the size).
// Block sizes tell the allocations apart (for id 11, t = 8, 40 data bytes):
// the 40-byte scratch areas, the 50-byte word copies, the 64-byte syndrome
// array, the search's vectors of 16 syndromes (two or three: 128 or 192
// bytes), the 2560-byte encoder tables, the search's 16-bit field tables
// (6140 bytes), the sorted suspects (8 bytes each) and the position lists of
// bch_suspect_positions (264 bytes). The sanitizer
// build checks that nothing leaks on any of these exits.
#include <gtest/gtest.h>

#include <cstdlib>

#include "flip_fixture.h"
#include "testonly/testonly.h"

namespace {

size_t refused_size = 0;
int refused_skip = 0;
bool refusing_all = false;
bool armed = false;
bool refused = false;

}  // namespace

extern "C" {
void* __real_malloc(size_t size);
void* __wrap_malloc(size_t size);
void* __wrap_malloc(size_t size) {
  if (armed && (!refused || refusing_all) && size == refused_size && refused_skip-- <= 0) {
    refused = true;
    return nullptr;
  }
  return __real_malloc(size);
}
}

namespace dunor {
namespace {

using namespace fliptest;

// Refuses the (skip + 1)-th malloc of `size` within its scope, and with
// sticky every later one too.
struct Refusal {
  Refusal(size_t size, int skip, bool sticky = false) {
    refused_size = size;
    refused_skip = skip;
    refusing_all = sticky;
    refused = false;
    armed = true;
  }
  ~Refusal() { armed = false; }
  bool hit() const { return refused; }
};

constexpr size_t kDataLen = 40;

bool contains_data(const Outcome& o, const Bytes& data) {
  return std::find(o.candidates.begin(), o.candidates.end(), data) != o.candidates.end();
}

struct Setting {
  const BchCode* c = bch_code_by_id(11);
  std::mt19937_64 rng{0xfa17ed};
  Received one = beyond_plain(c, kDataLen, c->t + 1, rng);  // for the one-bit search
  Received r = beyond_plain(c, kDataLen, c->t + 2, rng);
  Setting() { gf_get_field(c->m); }  // the field cache is built before anything is refused
};

TEST(FlipFaults, SearchesReportEachAllocationTheirWayAndLeakNothing) {
  Setting s;
  const Positions pair = {s.r.errors[0], s.r.errors[1]};
  const Positions three = {s.r.errors[0], s.r.errors[1], 5};
  const Positions single = {s.one.errors[0]};
  const Positions single_and_more = {s.one.errors[0], 5, 9};
  struct Case {
    const char* name;
    bool two;
    Positions suspects;
    size_t size;
    int skip;
    int result;
    int candidates;  // the counter after the search
    bool sticky = false;
    bool cold = false;  // the core's shared records dropped first, so the search builds them
  };
  const Case cases[] = {
      {"setup scratch", false, {}, 40, 0, -1, 0},
      // Every encoder table refused from a cold start: plain decoding cannot
      // build the code's shared encoder, which only means the word is not
      // decoded plainly; the setup cannot have it either and fails.
      {"setup encoder", false, {}, 2560, 0, -1, 0, true, true},
      {"setup syndromes", true, {}, 64, 0, -1, 0},
      {"flip1 working vectors", false, {}, 128, 0, -1, 0},
      {"flip2 working vectors", true, {}, 192, 0, -1, 0},
      {"flip1 scratch", false, {}, 40, 1, -1, 0},
      {"flip2 scratch", true, {}, 40, 1, -1, 0},
      // Phase 1 has found the data by then (from a true position, or the
      // pair of them): the one-bit search still fails and counts nothing,
      // the two-bit search returns what it holds.
      {"flip1 sweep vectors", false, single, 128, 1, -1, 0},
      {"flip1 sorted suspects", false, single_and_more, 24, 0, -1, 0},
      {"flip2 sweep vectors", true, pair, 192, 1, 1, 1},
      {"flip2 sorted suspects", true, three, 24, 0, 1, 1},
  };
  for (const Case& k : cases) {
    bool intact = false;
    Outcome o;
    if (k.cold) detail::bch_shared_reset_for_tests();
    {
      Refusal refusal(k.size, k.skip, k.sticky);
      const Received& r = k.two ? s.r : s.one;
      o = run_search(k.two ? bch_flip2_decode : bch_flip1_decode, r.word, kDataLen, s.c, 64,
                     k.suspects, -1, &intact);
      EXPECT_TRUE(refusal.hit()) << k.name;
    }
    EXPECT_EQ(o.result, k.result) << k.name;
    EXPECT_EQ(o.stats.candidates, k.candidates) << k.name;
    // A one-bit search that fails after phase 1 leaves that phase's
    // candidate in the area; the canary check covers the other cases.
    if (k.suspects.empty() || k.result >= 0) {
      EXPECT_TRUE(intact) << k.name;
    }
    if (k.result > 0 && !o.candidates.empty()) {
      EXPECT_EQ(o.candidates[0], s.r.sent.data) << k.name;
    }
  }
}

TEST(FlipFaults, WithoutTheCompactTablesTheSearchesGiveTheSameResults) {
  Setting s;
  const size_t tables = (3 * size_t{s.c->n} + 1) * sizeof(uint16_t);
  const Positions suspects = {s.r.errors[0], 7, s.r.errors[1]};
  for (bool two : {false, true}) {
    const Received& r = two ? s.r : s.one;
    auto fn = two ? bch_flip2_decode : bch_flip1_decode;
    bool intact = false;
    Outcome plain = run_search(fn, r.word, kDataLen, s.c, 64, suspects, -1, &intact);
    Outcome without;
    {
      Refusal refusal(tables, 0);
      without = run_search(fn, r.word, kDataLen, s.c, 64, suspects, -1, &intact);
      EXPECT_TRUE(refusal.hit());
    }
    EXPECT_EQ(without.result, plain.result);
    EXPECT_TRUE(without.candidates == plain.candidates);
    EXPECT_TRUE(same_stats(without.stats, plain.stats)) << stats_text(without.stats);
    EXPECT_TRUE(contains_data(plain, r.sent.data));
  }
}

TEST(FlipFaults, AnAttemptWithoutItsTrialCopyIsAFailedGuess) {
  Setting s;
  const Positions guess = {s.r.errors[0], s.r.errors[1]};
  std::vector<uint32_t> syn = syndromes_of(flipped(s.r.word, guess), kDataLen, s.c);
  BchEncoder* enc = bch_encoder_new(s.c);
  ASSERT_NE(enc, nullptr);
  Bytes out(kDataLen);
  FlipDecodeStats st{};
  {
    Refusal refusal(s.r.word.size(), 0);
    EXPECT_EQ(bch_flip_decode_attempt(syn.data(), s.r.word.data(), s.r.word.size(), kDataLen,
                                      s.c->m, s.c->t, s.c->parity_bits, guess.data(), 2,
                                      gf_get_field(s.c->m), enc, out.data(), &st),
              0);
    EXPECT_TRUE(refusal.hit());
  }
  EXPECT_TRUE(same_stats(st, FlipDecodeStats{1, 1, 0, 0, 0})) << stats_text(st);
  // The same guess with memory succeeds.
  EXPECT_EQ(bch_flip_decode_attempt(syn.data(), s.r.word.data(), s.r.word.size(), kDataLen, s.c->m,
                                    s.c->t, s.c->parity_bits, guess.data(), 2,
                                    gf_get_field(s.c->m), enc, out.data(), &st),
            1);
  EXPECT_EQ(out, s.r.sent.data);
  bch_encoder_free(enc);
}

TEST(FlipFaults, SuspectPositionsWithoutTheirLists) {
  Setting s;
  uint64_t out[64];
  {
    Refusal refusal((BCH_MAX_LOCATOR_DEGREE + 1) * sizeof(uint64_t), 1);
    EXPECT_EQ(bch_suspect_positions(s.r.word.data(), s.r.word.size(), kDataLen, s.c, out, 64), 0);
    EXPECT_TRUE(refusal.hit());
  }
  // Without the flipped copy the second pass finds nothing: the first
  // pass's positions and their neighbours remain.
  const Bytes word = flipped(s.r.sent.codeword, {3, 200});
  uint64_t a[33];
  const int na = bch_locate_errors(word.data(), word.size(), kDataLen, s.c, a);
  ASSERT_EQ(na, 2);
  {
    Refusal refusal(word.size(), 0);
    EXPECT_EQ(bch_suspect_positions(word.data(), word.size(), kDataLen, s.c, out, 64), 6);
    EXPECT_TRUE(refusal.hit());
  }
  EXPECT_EQ(Positions(out, out + 6), (Positions{3, 200, 2, 4, 199, 201}));
}

}  // namespace
}  // namespace dunor
