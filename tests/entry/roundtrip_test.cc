// Whole-pipeline round trips on seeded random contents, clean and with up
// to t bit errors in every codeword, over the levels and strengths.
#include <gtest/gtest.h>

#include <cstdint>

#include "bch/code.h"
#include "entry/entry.h"
#include "entry/entry_helpers.h"
#include "entry/pipeline_helpers.h"

namespace dunor {
namespace {

using testing_entry::Bytes;
using testing_entry::Decoded;
using testing_entry::Encoded;

TEST(EntryRoundTrip, RandomContentsLevelsAndStrengths) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryRoundTrip.Random"));
  const size_t sizes[] = {0, 1, 14, 15, 16, 117, 118, 1000, 4096, 65537, 200000};
  const int strengths[] = {0, 1, 2, 4, 8, 16, 32};
  for (size_t len : sizes) {
    for (int strength : strengths) {
      const bool text = rng() & 1;
      const int level = static_cast<int>(rng() % 10);
      Bytes content =
          text ? testing_entry::text_bytes(rng, len) : testing_entry::random_bytes(rng, len);
      SCOPED_TRACE(::testing::Message() << "len " << len << " text " << text << " level " << level
                                        << " strength " << strength);
      Encoded e = testing_entry::encode(content, level, EntryEncodeOptions{strength, nullptr});
      ASSERT_EQ(e.rc, 0);
      EXPECT_TRUE(e.level_used == 0 || e.level_used == level);
      EXPECT_EQ(e.is_protected, strength > 0 ? 1 : 0);
      Decoded d = testing_entry::decode(e);
      ASSERT_EQ(d.rc, 0);
      EXPECT_EQ(d.content, content);
      EXPECT_EQ(d.corrected, 0);
      if (!e.is_protected) continue;

      // Up to t errors anywhere in every codeword, parity included.
      const BchCode* code = bch_code_by_id(e.code_id);
      Bytes damaged = e.payload;
      int32_t flipped = 0;
      for (const auto& cw : testing_entry::codewords(e.data_size, code)) {
        int n = static_cast<int>(rng() % (code->t + 1u));
        testing_entry::flip_random_bits(rng, damaged.data(), cw, n);
        flipped += n;
      }
      d = testing_entry::decode(e, damaged);
      ASSERT_EQ(d.rc, 0);
      EXPECT_EQ(d.content, content);
      EXPECT_EQ(d.corrected, flipped);
      EXPECT_EQ(d.err, "");
    }
  }
}

// Several m = 22 codewords: contents of a few MiB that do not shrink, so
// the data is split over the fallback code of each strength, with every
// codeword damaged at its limit of t errors.
TEST(EntryRoundTrip, SeveralLargeCodewordsWithTErrorsEach) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryRoundTrip.Large"));
  const struct Case {
    size_t len;
    int level, strength;
    uint16_t code_id;
    size_t words;
  } cases[] = {
      {4 * 524285 + 1000, 0, 1, 77, 5},
      {1000000, 0, 8, 80, 2},
  };
  for (const Case& c : cases) {
    Bytes content = testing_entry::random_bytes(rng, c.len);
    Encoded e = testing_entry::encode(content, c.level, EntryEncodeOptions{c.strength, nullptr});
    ASSERT_EQ(e.rc, 0);
    ASSERT_EQ(e.code_id, c.code_id);
    const BchCode* code = bch_code_by_id(e.code_id);
    const auto words = testing_entry::codewords(e.data_size, code);
    ASSERT_EQ(words.size(), c.words);
    Bytes damaged = e.payload;
    int32_t flipped = 0;
    for (const auto& cw : words) {
      testing_entry::flip_random_bits(rng, damaged.data(), cw, code->t);
      flipped += code->t;
    }
    Decoded d = testing_entry::decode(e, damaged);
    ASSERT_EQ(d.rc, 0) << "code " << c.code_id;
    EXPECT_EQ(d.content, content);
    EXPECT_EQ(d.corrected, flipped);
  }
  // A compressible MiB at level 6: compressed, then one
  // codeword.
  Bytes text = testing_entry::text_bytes(rng, 1048576);
  Encoded e = testing_entry::encode(text, 6, EntryEncodeOptions{16, nullptr});
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.level_used, 6);
  Decoded d = testing_entry::decode(e);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.content, text);
}

}  // namespace
}  // namespace dunor
