// lzip_compress / lzip_decompress: one lzip member per call, exact round
// trips, and refusal of every stream lzlib does not accept to its end.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "entry/entry_helpers.h"
#include "entry/lzip.h"

namespace dunor {
namespace {

using testing_entry::Bytes;
using testing_entry::Owned;

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Bytes compress(const Bytes& in, int level) {
  Owned out;
  uint64_t len = 0;
  EXPECT_EQ(lzip_compress(in.data(), in.size(), level, out.out(), &len), 0) << "level " << level;
  return out.p ? out.bytes(len) : Bytes();
}

// Decompresses; returns the result code and stores the content.
int decompress(const Bytes& in, Bytes* content) {
  Owned out;
  uint64_t len = 12345;
  int rc = lzip_decompress(in.data(), in.size(), out.out(), &len);
  if (rc == 0) {
    EXPECT_NE(out.p, nullptr);
    *content = out.bytes(len);
  } else {
    EXPECT_EQ(out.p, nullptr);
    EXPECT_EQ(len, 0u);
  }
  return rc;
}

// The member framing as the lzip format has it: "LZIP", version 1, the coded
// dictionary size, ..., and a 20-byte trailer of CRC-32, data size and
// member size. One member means the trailer's member size is the whole
// output.
void expect_single_member(const Bytes& z, uint64_t content_len) {
  ASSERT_GE(z.size(), 36u);
  EXPECT_EQ(memcmp(z.data(), "LZIP\x01", 5), 0);
  EXPECT_EQ(le64(&z[z.size() - 16]), content_len);
  EXPECT_EQ(le64(&z[z.size() - 8]), z.size());
}

TEST(Lzip, RoundTripsSizesAroundTheChunkAndLevels) {
  std::mt19937_64 rng(testing_entry::test_seed("Lzip.RoundTrips"));
  // Sizes around the 64 KiB read chunk and well past it, both kinds of
  // content; the random ones produce output longer than several chunks.
  const size_t sizes[] = {0, 1, 2, 100, 65535, 65536, 65537, 200000, 700001};
  for (size_t len : sizes) {
    for (bool text : {false, true}) {
      Bytes in = text ? testing_entry::text_bytes(rng, len) : testing_entry::random_bytes(rng, len);
      int level = static_cast<int>(rng() % 10);
      Bytes z = compress(in, level);
      expect_single_member(z, len);
      Bytes back;
      ASSERT_EQ(decompress(z, &back), 0) << "len " << len << " level " << level;
      EXPECT_EQ(back, in) << "len " << len << " level " << level << " text " << text;
      // The same input at the same level always gives the same member.
      EXPECT_EQ(compress(in, level), z);
    }
  }
}

TEST(Lzip, EveryLevelRoundTrips) {
  std::mt19937_64 rng(testing_entry::test_seed("Lzip.EveryLevel"));
  Bytes in = testing_entry::text_bytes(rng, 30000);
  Bytes rnd = testing_entry::random_bytes(rng, 3000);
  in.insert(in.end(), rnd.begin(), rnd.end());
  for (int level = 0; level <= LZIP_MAX_LEVEL; ++level) {
    Bytes z = compress(in, level);
    EXPECT_LT(z.size(), in.size()) << "level " << level;
    Bytes back;
    ASSERT_EQ(decompress(z, &back), 0) << "level " << level;
    EXPECT_EQ(back, in) << "level " << level;
  }
}

// Data longer than a level's dictionary shows the dictionary size lzlib was
// opened with in the member header (coded as 2^b minus b-1/16ths of it).
TEST(Lzip, LevelRowReachesTheEncoder) {
  Bytes zeros(2200000, 0);
  const struct {
    int level;
    uint8_t coded;
  } cases[] = {{0, 0x10}, {1, 0x14}, {2, 0x95}, {3, 0x15}};
  for (const auto& c : cases) {
    Bytes z = compress(zeros, c.level);
    ASSERT_GE(z.size(), 6u);
    EXPECT_EQ(z[5], c.coded) << "level " << c.level;
  }
}

TEST(Lzip, EmptyContentIsACompleteMember) {
  for (int level : {0, 6, 9}) {
    Bytes z = compress(Bytes(), level);
    expect_single_member(z, 0);
    Bytes back = {1, 2, 3};
    ASSERT_EQ(decompress(z, &back), 0);
    EXPECT_TRUE(back.empty());
  }
}

// lzlib calls a stream with no bytes at all finished and error-free.
TEST(Lzip, EmptyInputDecodesToEmptyContent) {
  Bytes back = {1};
  ASSERT_EQ(decompress(Bytes(), &back), 0);
  EXPECT_TRUE(back.empty());
}

TEST(Lzip, LevelOutsideTheTableIsRefused) {
  const uint8_t byte = 7;
  for (int level : {-1, 10, 11, INT_MIN, INT_MAX}) {
    uint8_t* out = reinterpret_cast<uint8_t*>(&out);  // must be overwritten
    uint64_t len = 99;
    EXPECT_EQ(lzip_compress(&byte, 1, level, &out, &len), -1) << "level " << level;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
  }
}

TEST(Lzip, DamagedStreamsAreRefused) {
  std::mt19937_64 rng(testing_entry::test_seed("Lzip.Damaged"));
  Bytes in = testing_entry::text_bytes(rng, 50000);
  const Bytes z = compress(in, 6);
  ASSERT_GT(z.size(), 100u);

  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases;
  // Every cut of the member: inside the header, the body and the trailer.
  for (size_t keep : {size_t{1}, size_t{5}, size_t{6}, size_t{20}, z.size() / 2, z.size() - 20,
                      z.size() - 8, z.size() - 1})
    cases.push_back({"truncated", Bytes(z.begin(), z.begin() + static_cast<long>(keep))});
  Bytes magic = z;
  magic[0] = 'X';
  cases.push_back({"bad magic", magic});
  Bytes body = z;
  body[z.size() / 2] ^= 0x10;
  cases.push_back({"flipped body byte", body});
  Bytes crc = z;
  crc[z.size() - 20] ^= 0x01;
  cases.push_back({"flipped data CRC", crc});
  Bytes size = z;
  size[z.size() - 16] ^= 0x01;
  cases.push_back({"wrong data size", size});
  Bytes trailing = z;
  trailing.insert(trailing.end(), {'g', 'a', 'r', 'b', 'a', 'g', 'e', '!', '!', '!'});
  cases.push_back({"trailing garbage", trailing});
  cases.push_back({"not lzip at all", in});

  for (const Case& c : cases) {
    Bytes back;
    EXPECT_EQ(decompress(c.data, &back), -1) << c.name << " (" << c.data.size() << " bytes)";
  }
}

TEST(Lzip, TwoMembersDecodeAsTheirConcatenation) {
  // lzlib reads a multimember stream to its end; the pipeline only ever
  // writes one member, but a reader must not stop after the first.
  Bytes a = {'a', 'b', 'c'}, b = {'d', 'e'};
  Bytes z = compress(a, 3), zb = compress(b, 3);
  z.insert(z.end(), zb.begin(), zb.end());
  Bytes back;
  ASSERT_EQ(decompress(z, &back), 0);
  EXPECT_EQ(back, (Bytes{'a', 'b', 'c', 'd', 'e'}));
}

}  // namespace
}  // namespace dunor
