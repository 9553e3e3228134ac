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

[[maybe_unused]] bool remainder_is_zero(const std::vector<uint8_t>& word, size_t data_len, const BchCode* c) {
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

}  // namespace
}  // namespace dunor
