// The code table, its look-ups, the automatic choice and the size rules.
#include "bch/code.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace dunor {
namespace {

TEST(BchCodeTable, TellingRows) {
  struct Row {
    uint16_t id;
    int m, t, parity_bits, parity_bytes;
    uint32_t n, k;
    int generator_bytes, generator_offset;
  };
  // The columns depend on each other. Parity rounds up to whole bytes and k rounds down: id 7 has
  // 36 parity bits in 5 bytes, and (511 - 36) / 8 gives k = 59. A generator takes parity_bits + 1
  // bits, so 37 bits fill 5 bytes. Generators lie end to end: id 1 takes 1 byte at 0, id 2 takes 2
  // at 1, id 3 starts at 3.
  const std::vector<Row> rows = {
      {1, 7, 1, 7, 1, 127, 15, 1, 0},           {2, 7, 2, 14, 2, 127, 14, 2, 1},
      {3, 8, 1, 8, 1, 255, 30, 2, 3},           {4, 8, 2, 16, 2, 255, 29, 3, 5},
      {7, 9, 4, 36, 5, 511, 59, 5, 13},         {11, 10, 8, 80, 10, 1023, 117, 11, 29},
      {16, 11, 16, 176, 22, 2047, 233, 23, 63}, {22, 12, 32, 384, 48, 4095, 463, 49, 137},
      {41, 16, 1, 16, 2, 65535, 8189, 3, 530},  {46, 16, 32, 512, 64, 65535, 8127, 65, 597},
      {77, 22, 1, 22, 3, 4194303, 524285, 3, 1435},
      {82, 22, 32, 704, 88, 4194303, 524199, 89, 1524},
  };
  for (const Row& r : rows) {
    const BchCode* c = bch_code_by_id(r.id);
    ASSERT_NE(c, nullptr) << "id " << r.id;
    EXPECT_EQ(c->id, r.id);
    EXPECT_EQ(c->m, r.m) << "id " << r.id;
    EXPECT_EQ(c->t, r.t) << "id " << r.id;
    EXPECT_EQ(c->parity_bits, r.parity_bits) << "id " << r.id;
    EXPECT_EQ(bch_parity_bytes(c), uint32_t(r.parity_bytes)) << "id " << r.id;
    EXPECT_EQ(c->n, r.n) << "id " << r.id;
    EXPECT_EQ(bch_data_bytes(c), r.k) << "id " << r.id;
    EXPECT_EQ(c->generator_bytes, r.generator_bytes) << "id " << r.id;
    EXPECT_EQ(c->generator_offset, r.generator_offset) << "id " << r.id;
  }
}

TEST(BchCodeTable, ChoiceGridHoldsExactlyTheRule) {
  // Ids in order of m, then t, for the pairs whose parity is at most an
  // eighth of n; the grid names them and nothing else.
  const int strengths[6] = {1, 2, 4, 8, 16, 32};
  uint16_t next = 1;
  for (int m = 7; m <= 22; ++m) {
    for (int col = 0; col < 6; ++col) {
      int t = strengths[col];
      // For m 7, n is 127: t 2 needs 8 * 14 = 112 and gets a code, t 4 needs 224 and gets none.
      bool exists = 8ull * m * t <= (1ull << m) - 1;
      uint16_t id = BCH_CHOICE_TABLE[m - 7][col];
      // Fatal on a mismatch, because next indexes BCH_CODES below. An empty cell must hold 0 and
      // uses up no id.
      ASSERT_EQ(id, exists ? next : 0) << "m " << m << " t " << t;
      if (!exists) continue;
      const BchCode& c = BCH_CODES[next - 1];
      EXPECT_EQ(c.id, next);
      EXPECT_EQ(c.m, m);
      EXPECT_EQ(c.t, t);
      EXPECT_EQ(c.parity_bits, m * t);
      EXPECT_EQ(c.n, (1u << m) - 1);
      // Compares addresses: the look-up must return the table's own element, stored at index id -
      // 1.
      EXPECT_EQ(bch_code_by_id(next), &c);
      ++next;
    }
  }
  EXPECT_EQ(next, 83);
  // The first row and the cells the grid leaves empty.
  EXPECT_EQ(BCH_CHOICE_TABLE[0][0], 1);
  EXPECT_EQ(BCH_CHOICE_TABLE[0][2], 0);
  EXPECT_EQ(BCH_CHOICE_TABLE[4][4], 16);
  EXPECT_EQ(BCH_CHOICE_TABLE[4][5], 0);
  EXPECT_EQ(BCH_CHOICE_TABLE[15][5], 82);
}

TEST(BchCodeTable, LookupByIdOutsideTheTable) {
  // 0 and 83 lie just outside the valid ids 1 to 82.
  for (unsigned id : {0u, 83u, 255u, 65535u})
    EXPECT_EQ(bch_code_by_id(uint16_t(id)), nullptr) << id;
  const BchCode* c = bch_code_by_id(82);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->m, 22);
  EXPECT_EQ(c->t, 32);
  EXPECT_EQ(c->parity_bits, 704);
}

TEST(BchCodeTable, StrengthColumnAndLevels) {
  for (int t = 0; t <= 32; ++t) {
    int want = t == 1 ? 0 : t == 2 ? 1 : t == 4 ? 2 : t == 8 ? 3 : t == 16 ? 4 : t == 32 ? 5 : -1;
    EXPECT_EQ(BCH_STRENGTH_COLUMN[t], want) << "t " << t;
  }
  // Level 0 maps to strength 0, for which bch_choose_code returns null; levels 6 and 7 share
  // strength 32.
  const int levels[8] = {0, 1, 2, 4, 8, 16, 32, 32};
  for (unsigned level = 0; level < 8; ++level)
    EXPECT_EQ(bch_strength_for_level(level), levels[level]);
  for (unsigned level : {8u, 9u, 1000u, 0xFFFFFFFFu}) EXPECT_EQ(bch_strength_for_level(level), -1);
}

TEST(BchCodeTable, AutomaticChoice) {
  struct Case {
    uint64_t data_len;
    int t;
    int id;  // 0: null
  };
  // Pairs such as 15 and 16 bytes at t 1 straddle a code's k: id 1 holds 15, so 16 moves on to id
  // 3. Strengths without a grid column give null. The huge lengths would wrap if turned into bits
  // in 64-bit arithmetic: (2^61 + 15) * 8 becomes 120, which would seem to fit id 1.
  const std::vector<Case> cases = {
      {0, 1, 1},          {15, 1, 1},          {16, 1, 3},          {0, 32, 22},
      {463, 32, 22},      {464, 32, 28},       {524285, 1, 77},     {524286, 1, 0},
      {524199, 32, 82},   {524200, 32, 0},     {59, 4, 7},          {60, 4, 10},
      {10, 3, 0},         {10, 0, 0},          {10, 33, 0},         {10, -1, 0},
      {10, 1000, 0},      {1ull << 61, 1, 0},  {(1ull << 61) + 15, 1, 0},
      {~0ull, 1, 0},      {~0ull / 8, 32, 0},
  };
  for (const Case& k : cases) {
    const BchCode* c = bch_choose_code(k.data_len, k.t);
    if (k.id == 0) {
      EXPECT_EQ(c, nullptr) << k.data_len << " bytes at t " << k.t;
    } else {
      ASSERT_NE(c, nullptr) << k.data_len << " bytes at t " << k.t;
      EXPECT_EQ(c->id, k.id) << k.data_len << " bytes at t " << k.t;
    }
  }
  // The smallest fitting code: every strength, sizes either side of each k.
  for (const BchCode& c : BCH_CODES) {
    uint64_t k = bch_data_bytes(&c);
    const BchCode* chosen = bch_choose_code(k, c.t);
    ASSERT_NE(chosen, nullptr);
    // The code c itself fits k bytes, so the choice can never need a larger m.
    EXPECT_LE(chosen->m, c.m);
    EXPECT_GE(uint64_t(bch_data_bytes(chosen)), k);
    const BchCode* next = bch_choose_code(k + 1, c.t);
    // Null is expected once k + 1 exceeds the largest code of this strength, as with 524200 bytes
    // at t 32.
    if (next) {
      EXPECT_GT(next->m, c.m) << "id " << c.id;
    }
  }
}

TEST(BchCodeTable, CodewordAndEncodedSizes) {
  const BchCode* c1 = bch_code_by_id(1);
  // Empty data still takes one codeword, which is parity alone.
  EXPECT_EQ(bch_encoded_size(0, c1), 1u);
  // 100 bytes at k 15 make six full codewords and one of 10 bytes, each with 1 parity byte: 100 +
  // 7.
  EXPECT_EQ(bch_encoded_size(100, c1), 107u);
  EXPECT_EQ(bch_encoded_size(15, c1), 16u);
  EXPECT_EQ(bch_encoded_size(16, c1), 18u);
  EXPECT_EQ(bch_codeword_size(15, c1), 16u);
  const BchCode* c82 = bch_code_by_id(82);
  EXPECT_EQ(bch_encoded_size(0, c82), 88u);
  EXPECT_EQ(bch_encoded_size(524199, c82), 524199u + 88);
  EXPECT_EQ(bch_encoded_size(524200, c82), 524200u + 2 * 88);
  // A short codeword carries its parity in full and no padding: 10 + 88.
  EXPECT_EQ(bch_codeword_size(10, c82), 98u);
  uint64_t out = 7;
  ASSERT_EQ(bch_encoded_size_checked(100, c1, &out), 0);
  EXPECT_EQ(out, 107u);
  ASSERT_EQ(bch_encoded_size_checked(0, c82, &out), 0);
  EXPECT_EQ(out, 88u);
  // Sizes whose framing needs more than 64 bits are refused, not wrapped.
  out = 7;
  EXPECT_EQ(bch_encoded_size_checked(~0ull, c1, &out), -1);
  EXPECT_EQ(bch_encoded_size_checked(~0ull - 100, c82, &out), -1);
  // The refused calls must leave out as it was.
  EXPECT_EQ(out, 7u);
  // This is 15 * (2^60 - 1) bytes, so 2^60 - 1 codewords add one byte each and the total is 2^64 -
  // 16, just inside the range.
  uint64_t big = ~0ull / 16 * 15;  // 15/16 of the range under k = 15: fits
  ASSERT_EQ(bch_encoded_size_checked(big, c1, &out), 0);
  EXPECT_EQ(out, bch_encoded_size(big, c1));
}

}  // namespace
}  // namespace dunor
