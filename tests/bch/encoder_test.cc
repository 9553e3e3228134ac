// The systematic encoder and the remainder, against the format's vectors and
// against long division of d(x) * x^r by g(x) written here bit by bit.
#include "bch/encoder.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bch/generators.h"
#include "core_helpers.h"

namespace dunor {
namespace {

using testing_core::code_bits;
using testing_core::encode;
using testing_core::flip_bit;
using testing_core::random_bytes;
using testing_core::seeded_rng;

// s(x) * x^r mod g(x) for a bit string s (one 0/1 value per bit, first bit
// the highest power), by schoolbook division over GF(2); register layout out.
std::vector<uint8_t> remainder_by_division(std::vector<uint8_t> bits, const BchCode* c) {
  const int r = c->parity_bits;
  const size_t len = bits.size();
  bits.resize(len + r, 0);  // bits[p]: coefficient of x^(len+r-1-p)
  for (size_t p = 0; p < len; ++p) {
    if (!bits[p]) continue;
    // Subtract g(x) * x^(len-1-p): coefficient i of g lands at p + r - i.
    for (int i = 0; i <= r; ++i) bits[p + r - i] ^= uint8_t(bch_generator_coeff(c, i));
  }
  std::vector<uint8_t> out(bch_parity_bytes(c), 0);
  for (int q = 0; q < r; ++q)
    if (bits[len + q]) out[q / 8] |= uint8_t(0x80u >> (q % 8));
  return out;
}

std::vector<uint8_t> first_bits(const std::vector<uint8_t>& bytes, uint64_t nbits) {
  std::vector<uint8_t> bits(nbits);
  for (uint64_t p = 0; p < nbits; ++p) bits[p] = (bytes[p / 8] >> (7 - p % 8)) & 1;
  return bits;
}

std::vector<uint8_t> parity_by_division(const std::vector<uint8_t>& data, const BchCode* c) {
  return remainder_by_division(first_bits(data, 8 * data.size()), c);
}

std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  char buf[4];
  for (uint8_t b : v) {
    snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  return s;
}

TEST(BchEncoder, AbcUnderTheFormatsVectors) {
  struct Case {
    uint16_t id;
    std::vector<uint8_t> word;
  };
  const std::vector<Case> cases = {
      {1, {0x61, 0x62, 0x63, 0x46}},
      {2, {0x61, 0x62, 0x63, 0x5F, 0x24}},
      {4, {0x61, 0x62, 0x63, 0x9E, 0xDF}},
      {11, {0x61, 0x62, 0x63, 0x8F, 0x0B, 0x7A, 0xB1, 0x8C, 0x78, 0xA1, 0x6F, 0x1F, 0xC5}},
  };
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  for (const Case& k : cases) {
    const BchCode* c = bch_code_by_id(k.id);
    EXPECT_EQ(hex(encode(abc, c)), hex(k.word)) << "id " << k.id;
    std::vector<uint8_t> parity(bch_parity_bytes(c), 0xAA);
    ASSERT_EQ(bch_parity_bitwise(abc.data(), 3, c, parity.data()), 0);
    EXPECT_EQ(hex(parity), hex(std::vector<uint8_t>(k.word.begin() + 3, k.word.end())))
        << "id " << k.id;
  }
}

TEST(BchEncoder, EmptyDataIsAllZeroParity) {
  for (uint16_t id : {1, 4, 11, 46, 82}) {
    const BchCode* c = bch_code_by_id(id);
    std::vector<uint8_t> out(bch_parity_bytes(c), 0xFF);
    ASSERT_EQ(bch_encode(nullptr, 0, c, out.data()), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(bch_parity_bytes(c), 0)) << "id " << id;
  }
}

TEST(BchEncoder, RecordGeneratorAndTableFollowTheirRule) {
  for (const BchCode& c : BCH_CODES) {
    SCOPED_TRACE("id " + std::to_string(c.id));
    BchEncoder* enc = bch_encoder_new(&c);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->code, &c);
    EXPECT_EQ(enc->parity_bits, c.parity_bits);
    EXPECT_EQ(enc->parity_bytes, (c.parity_bits + 7) / 8);
    for (int p = 0; p < 8 * BCH_GENERATOR_REGISTER_BYTES; ++p) {
      int bit = (enc->generator[p / 8] >> (7 - p % 8)) & 1;
      int want = p < c.parity_bits ? bch_generator_coeff(&c, c.parity_bits - 1 - p) : 0;
      ASSERT_EQ(bit, want) << "generator bit " << p;
    }
    // Row v is what eight bit steps over v leave, and also v * x^r mod g.
    for (int v = 0; v < 256; ++v) {
      std::vector<uint8_t> row(enc->table + v * enc->parity_bytes,
                               enc->table + (v + 1) * enc->parity_bytes);
      ASSERT_EQ(row, parity_by_division({uint8_t(v)}, &c)) << "row " << v;
    }
    bch_encoder_free(enc);
  }
  bch_encoder_free(nullptr);
}

TEST(BchEncoder, ByteStepEqualsEightBitSteps) {
  auto rng = seeded_rng();
  for (const BchCode& c : BCH_CODES) {
    BchEncoder* enc = bch_encoder_new(&c);
    ASSERT_NE(enc, nullptr);
    const int pb = enc->parity_bytes;
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<uint8_t> a = random_bytes(rng, pb);
      // A register never holds bits in its padding.
      if (c.parity_bits % 8) a[pb - 1] &= uint8_t(0xFF << (8 - c.parity_bits % 8));
      std::vector<uint8_t> b = a;
      uint8_t in = uint8_t(rng());
      bch_lfsr_byte(a.data(), in, enc);
      for (int k = 7; k >= 0; --k) bch_lfsr_bit(b.data(), (in >> k) & 1, enc->generator, pb);
      ASSERT_EQ(a, b) << "id " << c.id << " input " << int(in);
    }
    bch_encoder_free(enc);
  }
}

TEST(BchEncoder, EncodeBitwiseAndDivisionAgreeOnRandomData) {
  auto rng = seeded_rng();
  for (const BchCode& c : BCH_CODES) {
    const size_t k = bch_data_bytes(&c);
    for (int trial = 0; trial < 6; ++trial) {
      size_t len = rng() % (std::min<size_t>(k, 400) + 1);
      if (trial == 0) len = std::min<size_t>(k, 400);
      std::vector<uint8_t> data = random_bytes(rng, len);
      std::vector<uint8_t> word = encode(data, &c);
      ASSERT_EQ(word.size(), len + bch_parity_bytes(&c));
      ASSERT_TRUE(std::equal(data.begin(), data.end(), word.begin()));
      std::vector<uint8_t> parity(word.begin() + len, word.end());
      std::vector<uint8_t> bitwise(bch_parity_bytes(&c));
      ASSERT_EQ(bch_parity_bitwise(data.data(), len, &c, bitwise.data()), 0);
      ASSERT_EQ(parity, bitwise) << "id " << c.id << " len " << len;
      ASSERT_EQ(parity, parity_by_division(data, &c)) << "id " << c.id << " len " << len;
    }
  }
}

TEST(BchEncoder, RemainderIsZeroExactlyForCodewords) {
  // Ids 3, 4, 11: r a multiple of 8 (byte steps only); 1: r below 8 (bit
  // steps only); the rest mix both, up to the largest code.
  auto rng = seeded_rng();
  for (uint16_t id : {1, 2, 3, 4, 7, 11, 16, 22, 46, 52, 77, 82}) {
    const BchCode* c = bch_code_by_id(id);
    BchEncoder* enc = bch_encoder_new(c);
    ASSERT_NE(enc, nullptr);
    const int pb = enc->parity_bytes;
    const size_t len = rng() % 24;
    std::vector<uint8_t> word = encode(random_bytes(rng, len), c);
    std::vector<uint8_t> rem(pb, 0xFF);
    bch_remainder(word.data(), len, word.data() + len, enc, rem.data());
    EXPECT_TRUE(bch_register_is_zero(rem.data(), pb)) << "id " << id;
    for (uint64_t p = 0; p < code_bits(len, c); ++p) {
      flip_bit(word, p);
      bch_remainder(word.data(), len, word.data() + len, enc, rem.data());
      ASSERT_FALSE(bch_register_is_zero(rem.data(), pb)) << "id " << id << " bit " << p;
      flip_bit(word, p);
    }
    // Padding bits are not part of the word.
    for (uint64_t p = code_bits(len, c); p < 8 * word.size(); ++p) {
      flip_bit(word, p);
      bch_remainder(word.data(), len, word.data() + len, enc, rem.data());
      ASSERT_TRUE(bch_register_is_zero(rem.data(), pb)) << "id " << id << " padding bit " << p;
    }
    bch_encoder_free(enc);
  }
}

TEST(BchEncoder, RemainderOfAnyWordIsItsPolynomialModG) {
  // A received word c(x) of 8d + r bits leaves c(x) * x^r mod g(x), the
  // padding bits unread.
  auto rng = seeded_rng();
  for (uint16_t id : {1, 2, 5, 7, 26, 46, 80, 82}) {
    const BchCode* c = bch_code_by_id(id);
    BchEncoder* enc = bch_encoder_new(c);
    ASSERT_NE(enc, nullptr);
    const int r = c->parity_bits, pb = enc->parity_bytes;
    const size_t len = rng() % 40;
    std::vector<uint8_t> word = random_bytes(rng, len + pb);
    std::vector<uint8_t> rem(pb);
    bch_remainder(word.data(), len, word.data() + len, enc, rem.data());
    std::vector<uint8_t> ref = remainder_by_division(first_bits(word, code_bits(len, c)), c);
    EXPECT_EQ(rem, ref) << "id " << id << " len " << len << " r " << r;
    bch_encoder_free(enc);
  }
}

}  // namespace
}  // namespace dunor
