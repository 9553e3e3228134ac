/*
 * Checks the CRC functions, the little-endian accessors and the growing byte buffer that the
 * archive code is built on. The CRCs are held first to fixed values and then, on seeded random
 * input, to slow bit-by-bit versions defined here that share no code with the tables. The buffer
 * tests pin exact capacities as well as contents, so a change to the growth rule shows up even
 * when no byte is lost.
 */
#include "archive/checksum.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_test_helpers.h"
#include "reference/reference.h"

namespace dunor {
namespace {

// CRCs straight from their definitions, one bit at a time, with no table:
// the yardstick for both the byte-wise tables and the fast forms.
uint32_t crc32_bitwise(const uint8_t* p, size_t n) {
  if (n == 0) return 0;  // the archive format's CRC-32 of nothing is 0
  uint32_t r = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    r ^= p[i];
    // Bits leave at the low end, so the polynomial is the bit-reversed form. 0u - (r & 1) is all
    // ones when the low bit is set and zero otherwise, which makes the XOR conditional without a
    // branch: r = 1 becomes 0xEDB88320, r = 2 becomes 1.
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
  }
  return ~r;
}

uint16_t crc16_bitwise(const uint8_t* p, size_t n) {
  uint16_t r = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    // This CRC works from the high end, so each byte enters the top half of r. There is no final
    // inversion, which is why empty input gives the start value 0xFFFF.
    r ^= static_cast<uint16_t>(p[i] << 8);
    for (int k = 0; k < 8; ++k)
      r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
  }
  return r;
}

TEST(Crc, CatalogueCheckValues) {
  struct Case {
    const char* text;
    uint32_t crc32;
    uint16_t crc16;
  };
  const Case cases[] = {
      {"123456789", 0xCBF43926u, 0x29B1},
      {"abc", 0x352441C2u, 0x514A},
      {"", 0, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t n = strlen(c.text);
    EXPECT_EQ(crc32_compute(c.text, n), c.crc32);
    EXPECT_EQ(crc32_compute_bytewise(c.text, n), c.crc32);
    EXPECT_EQ(crc16_compute(c.text, n), c.crc16);
    EXPECT_EQ(crc16_compute_bytewise(c.text, n), c.crc16);
  }
}

TEST(Crc, TablesFollowTheirRuleAndRebuildIdentically) {
  crc32_build_table();
  crc16_build_table();
  // Published entries of the two tables.
  EXPECT_EQ(CRC32_TABLE[0], 0u);
  EXPECT_EQ(CRC32_TABLE[1], 0x77073096u);
  // Index 128 is 0x80: seven shifts bring its bit down to 1 and the eighth leaves the bare
  // polynomial. CRC16_TABLE shifts the other way, so there index 1 holds the polynomial.
  EXPECT_EQ(CRC32_TABLE[128], 0xEDB88320u);
  EXPECT_EQ(CRC32_TABLE[255], 0x2D02EF8Du);
  EXPECT_EQ(CRC16_TABLE[0], 0);
  EXPECT_EQ(CRC16_TABLE[1], 0x1021);
  EXPECT_EQ(CRC16_TABLE[255], 0x1EF0);
  auto t32 = CRC32_TABLE;
  auto t16 = CRC16_TABLE;
  crc32_build_table();
  crc16_build_table();
  EXPECT_EQ(t32, CRC32_TABLE);
  EXPECT_EQ(t16, CRC16_TABLE);
}

// Fast forms, byte-wise forms and the bit-at-a-time definitions agree on
// every length up to 300 and on long inputs, at every start offset modulo 8,
// on random, all-zero and all-one data.
TEST(Crc, FastFormsAgreeWithReferenceOnSeededRandomInputs) {
  uint64_t seed = test_seed();
  std::cout << "seed " << seed << " (set DUNOR_TEST_SEED to repeat)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<size_t> lengths;
  // Each short length is tried, to reach every leftover size a block-wise loop may have; the 40
  // random ones, up to 69999, exercise long runs. With three fills that makes 1023 rounds.
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 70000);
  for (int fill = 0; fill < 3; ++fill) {
    for (size_t n : lengths) {
      // When offset and n are both 0 the vector is empty and p may be null, so the functions must
      // accept that for zero bytes.
      size_t offset = rng() % 8;
      // Exactly sized so that ASan sees any read past the end.
      std::vector<uint8_t> block(offset + n);
      for (auto& b : block) b = fill == 0 ? static_cast<uint8_t>(rng()) : fill == 1 ? 0x00 : 0xFF;
      const uint8_t* p = block.data() + offset;
      uint32_t want32 = crc32_bitwise(p, n);
      uint16_t want16 = crc16_bitwise(p, n);
      ASSERT_EQ(crc32_compute_bytewise(p, n), want32) << "n=" << n << " fill=" << fill;
      ASSERT_EQ(crc32_compute(p, n), want32) << "n=" << n << " fill=" << fill;
      ASSERT_EQ(crc16_compute_bytewise(p, n), want16) << "n=" << n << " fill=" << fill;
      ASSERT_EQ(crc16_compute(p, n), want16) << "n=" << n << " fill=" << fill;
    }
  }
}

TEST(LittleEndian, StoresAndLoadsAtAnyAlignment) {
  for (size_t at = 0; at < 8; ++at) {
    SCOPED_TRACE("offset " + std::to_string(at));
    uint8_t buf[24];
    // Refilled in each round, so that 0xAA around the field proves the neighbours untouched.
    memset(buf, 0xAA, sizeof buf);
    put_le64(buf + at, 0x0102030405060708ull);
    const uint8_t want64[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(memcmp(buf + at, want64, 8), 0);
    EXPECT_EQ(buf[at + 8], 0xAA);  // nothing written past the field
    if (at) {
      EXPECT_EQ(buf[at - 1], 0xAA);
    }
    EXPECT_EQ(get_le64(buf + at), 0x0102030405060708ull);

    // The order of the stores matters: this one covers the low half of the 64-bit value, leaving
    // 4, 3, 2, 1 behind it, and the 16-bit store below then leaves 0xB2 from this one. Those
    // leftovers serve as the guard bytes.
    put_le32(buf + at, 0xA1B2C3D4u);
    const uint8_t want32[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(memcmp(buf + at, want32, 4), 0);
    EXPECT_EQ(get_le32(buf + at), 0xA1B2C3D4u);
    EXPECT_EQ(buf[at + 4], 4);  // the 64-bit value's byte 4 is left alone

    put_le16(buf + at, 0xBEEF);
    EXPECT_EQ(buf[at], 0xEF);
    EXPECT_EQ(buf[at + 1], 0xBE);
    EXPECT_EQ(get_le16(buf + at), 0xBEEF);
    EXPECT_EQ(buf[at + 2], 0xB2);
  }
  uint8_t top[8];
  put_le64(top, UINT64_MAX);
  EXPECT_EQ(get_le64(top), UINT64_MAX);
  // Only the top bit is set, which would expose a load that loses or sign-extends the highest
  // byte.
  put_le64(top, 1ull << 63);
  EXPECT_EQ(top[7], 0x80);
  EXPECT_EQ(get_le64(top), 1ull << 63);
}

TEST(ByteBuffer, GrowthRule) {
  struct Case {
    uint64_t before;  // bytes already appended (in one first append)
    uint64_t add;
    uint64_t capacity;  // expected afterwards
  };
  // The expected capacity starts at 4096 and doubles until the total fits: 4090 + 5000 = 9090
  // passes 8192 and gives 16384. An exact fit, 4090 + 6, does not grow, and appending nothing to
  // an empty buffer allocates nothing.
  const Case cases[] = {
      {0, 0, 0},       {0, 10, 4096},        {0, 4096, 4096}, {0, 4097, 8192},
      {0, 5000, 8192}, {0, 16385, 32768},    {4090, 6, 4096}, {4090, 5000, 16384},
      {4096, 1, 8192}, {8192, 40000, 65536}, {10, 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("before " + std::to_string(c.before) + " add " + std::to_string(c.add));
    std::vector<uint8_t> first(c.before), second(c.add);
    // The two patterns differ, so bytes from the wrong source or a shifted copy are noticed.
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 13 + 1);
    ByteBuffer b;
    byte_buffer_init(&b);
    if (c.before) byte_buffer_append(&b, first.data(), c.before);
    uint8_t* old = b.data;
    uint64_t old_cap = b.capacity;
    byte_buffer_append(&b, second.data(), c.add);
    EXPECT_EQ(b.capacity, c.capacity);
    EXPECT_EQ(b.length, c.before + c.add);
    if (c.capacity == 0) {
      EXPECT_EQ(b.data, nullptr);
    }
    if (old_cap == c.capacity) {
      EXPECT_EQ(b.data, old);  // no allocation took place
    }
    if (c.before) {
      EXPECT_EQ(memcmp(b.data, first.data(), c.before), 0);
    }
    if (c.add) {
      EXPECT_EQ(memcmp(b.data + c.before, second.data(), c.add), 0);
    }
    byte_buffer_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.capacity, 0u);
  }
}

TEST(ByteBuffer, ManySmallAppendsKeepEveryByte) {
  ByteBuffer b;
  byte_buffer_init(&b);
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    // Every 17th piece is empty. The lengths sum to 176 * 136 + 28 = 23964 bytes, too many for
    // 16384, hence the capacity of 32768 below.
    std::string piece(static_cast<size_t>(i % 17), static_cast<char>('a' + i % 26));
    byte_buffer_append(&b, piece.data(), piece.size());
    want += piece;
  }
  ASSERT_EQ(b.length, want.size());
  EXPECT_EQ(b.capacity, 32768u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.length), want);
  // The caller may take the block out and free it itself.
  free(b.data);
}

// 10 + (UINT64_MAX - 5) wraps round to 4, which would seem to fit the existing block. The overflow
// must therefore be caught before any copying, as the source holds just two bytes. EXPECT_EXIT
// runs the block in a child process, so the exit with code 2 does not end the tests.
TEST(ByteBufferDeathTest, LengthPastTwoToThe64EndsTheProcessAsOutOfMemory) {
  EXPECT_EXIT(
      {
        ByteBuffer b;
        byte_buffer_init(&b);
        byte_buffer_append(&b, "0123456789", 10);
        byte_buffer_append(&b, "x", UINT64_MAX - 5);
      },
      ::testing::ExitedWithCode(2), "^dunor: out of memory\n$");
}

}  // namespace
}  // namespace dunor
