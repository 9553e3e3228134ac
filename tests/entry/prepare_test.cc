// entry_prepare: digest, compress-if-smaller, code choice and CRC-16, and
// the checks of entry_verify_content and report_crc16_mismatch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "archive/checksum.h"
#include "bch/code.h"
#include "entry/entry.h"
#include "entry/entry_helpers.h"
#include "entry/lzip.h"
#include "reference/reference.h"
#include "support/sha256.h"

namespace dunor {
namespace {

using testing_entry::Bytes;
using testing_entry::Owned;

// Outputs of one entry_prepare call. The odd starting values, such as -7 for level_used, make an
// output that was never written stand out in a comparison.
struct Prepared {
  int rc = -2;
  Bytes data;
  uint64_t data_size = 0;
  const BchCode* code = nullptr;
  int32_t level_used = -7;
  uint8_t sha[32] = {};
  uint16_t crc = 0;
};

// Calls entry_prepare and also checks its buffer rule on every use: success hands out a block,
// even for empty content, and failure leaves the pointer null. Tests that expect a refusal
// therefore need to compare only rc.
Prepared prepare(const Bytes& content, int level, EntryEncodeOptions opts) {
  Prepared p;
  Owned data;
  p.rc = entry_prepare(content.data(), content.size(), level, opts, data.out(), &p.data_size,
                       &p.code, &p.level_used, p.sha, &p.crc);
  if (p.rc == 0) {
    EXPECT_NE(data.p, nullptr);
    p.data = data.bytes(p.data_size);
  } else {
    EXPECT_EQ(data.p, nullptr);
  }
  return p;
}

// Sizes and codes the archive format fixes for typical contents. Random
// bytes never shrink under lzip, so they are stored (level used 0).
TEST(EntryPrepare, CodeChoiceBySizeAndStrength) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryPrepare.CodeChoice"));
  // The expected code is the smallest of its strength whose codeword holds the data, or the m = 22
  // fallback when none does. At strength 1, 15 bytes need 8 * 15 + 7 = 127 bits and just fit code
  // 1, while 16 bytes would need 135 and move on to code 3.
  const struct Case {
    size_t len;
    int level;
    int strength;
    uint16_t code_id;  // 0: no code
  } cases[] = {
      {0, 6, 1, 1},                              // empty: stored, code 1 (one parity byte)
      {1000, 6, 8, 26},                          // m = 13 holds up to 1010 bytes
      {1010, 6, 8, 26},                          // exactly k
      {1011, 6, 8, 32},                          // one more: m = 14
      {117, 6, 8, 11},                           // k of code 11 (m = 10)
      {118, 6, 8, 15},                           // m = 11
      {15, 1, 1, 1},                             // 8 * 15 + 7 = 127 = n exactly
      {16, 1, 1, 3},       {463, 6, 32, 22},     // t = 32 starts at m = 12
      {464, 6, 32, 28},    {1000000, 0, 8, 80},  // no single codeword: m = 22 fallback, split
      {600000, 0, 1, 77},                        // fallbacks of the other strengths
      {600000, 0, 2, 78},  {600000, 0, 4, 79},  {600000, 0, 16, 81},
      {600000, 0, 32, 82}, {524285, 0, 1, 77},  // one full m = 22 codeword
      {1000, 6, 0, 0},                          // no protection
      {1000, 6, -1, 0},    {1000, 0, -5, 0},
  };
  for (const Case& c : cases) {
    Bytes content = testing_entry::random_bytes(rng, c.len);
    // The null code pointer leaves the choice to the strength.
    Prepared p = prepare(content, c.level, EntryEncodeOptions{c.strength, nullptr});
    SCOPED_TRACE(::testing::Message() << "len " << c.len << " strength " << c.strength);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.level_used, 0);
    EXPECT_EQ(p.data_size, c.len);
    EXPECT_EQ(p.data, content);
    if (c.code_id == 0) {
      EXPECT_EQ(p.code, nullptr);
    } else {
      ASSERT_NE(p.code, nullptr);
      EXPECT_EQ(p.code->id, c.code_id);
      EXPECT_EQ(p.code, bch_code_by_id(c.code_id));  // a row of the table
    }
    // The CRC covers the data as stored and the digest covers the original content. Both can be
    // computed from content here only because nothing was compressed.
    EXPECT_EQ(p.crc, crc16_compute_bytewise(content.data(), content.size()));
    uint8_t sha[32];
    sha256_digest(content.data(), content.size(), sha);
    EXPECT_EQ(memcmp(p.sha, sha, 32), 0);
  }
}

// Empty content still gets a code, so its payload is parity alone, and its CRC is the value before
// any byte is fed in.
TEST(EntryPrepare, EmptyContentIsStoredWithTheEmptyCrc) {
  Prepared p = prepare(Bytes(), 6, EntryEncodeOptions{1, nullptr});
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.level_used, 0);
  EXPECT_EQ(p.data_size, 0u);
  ASSERT_NE(p.code, nullptr);
  EXPECT_EQ(p.code->id, 1);
  EXPECT_EQ(p.crc, 0xFFFF);
  // The well-known digest of nothing.
  static const uint8_t empty_sha[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14,
                                        0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
                                        0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c,
                                        0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
  EXPECT_EQ(memcmp(p.sha, empty_sha, 32), 0);
}

// A strength between two families is an error and is not rounded: 3 becomes neither 2 nor 4.
TEST(EntryPrepare, StrengthsOfNoFamilyAreRefused) {
  Bytes content(100, 'x');
  for (int strength : {3, 5, 7, 33, 64, 1000}) {
    Prepared p = prepare(content, 6, EntryEncodeOptions{strength, nullptr});
    EXPECT_EQ(p.rc, -1) << "strength " << strength;
  }
  // Also when the data is too large for any single codeword.
  Prepared big = prepare(Bytes(600000, 0), 0, EntryEncodeOptions{3, nullptr});
  // 600000 bytes exceed the 524285 of a full m = 22 codeword at strength 1, so this takes the
  // fallback path, which must refuse strength 3 as well.
  EXPECT_EQ(big.rc, -1);
}

// A code given in the options bypasses the strength entirely. That includes 3, which is refused on
// its own, and 0 and -1, which would otherwise mean no protection. With code 1 the 1000 bytes
// later fill 67 codewords, 66 of 15 bytes and one of 10.
TEST(EntryPrepare, ExplicitCodeWinsOverStrength) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryPrepare.ExplicitCode"));
  Bytes content = testing_entry::random_bytes(rng, 1000);
  // Code 1 holds 15 bytes per codeword: the data is simply split later.
  for (int strength : {0, 3, 8, -1}) {
    Prepared p = prepare(content, 6, EntryEncodeOptions{strength, bch_code_by_id(1)});
    ASSERT_EQ(p.rc, 0) << "strength " << strength;
    EXPECT_EQ(p.code, bch_code_by_id(1));
  }
}

// Finds content whose lzip member has exactly its own length, then checks both sides of that
// boundary: a tie must be stored, and a member even one byte shorter must be used.
TEST(EntryPrepare, CompressedOnlyWhenStrictlySmaller) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryPrepare.StrictlySmaller"));
  // Random bytes followed by a run of zeros: the member grows far more
  // slowly than the content, so some run length makes both equal.
  const Bytes head = testing_entry::random_bytes(rng, 1000);
  int equal_at = -1;
  // At first the member is longer than the random content. Each added zero lengthens the content
  // by one byte and the member only now and then, so the gap closes in small steps and can be
  // caught at zero.
  for (int zeros = 0; zeros < 400 && equal_at < 0; ++zeros) {
    Bytes content = head;
    content.resize(head.size() + static_cast<size_t>(zeros), 0);
    Owned z;
    uint64_t zlen = 0;
    ASSERT_EQ(lzip_compress(content.data(), content.size(), 1, z.out(), &zlen), 0);
    if (zlen == content.size()) equal_at = zeros;
  }
  ASSERT_GE(equal_at, 0) << "no run length makes the member exactly as long as the content";

  // With extra 0 the lengths tie. With extra 1 the content is one byte longer while the member is
  // expected to stay as it was, for instance 1041 bytes against 1040.
  for (int extra : {0, 1}) {
    Bytes content = head;
    content.resize(head.size() + static_cast<size_t>(equal_at + extra), 0);
    Owned z;
    uint64_t zlen = 0;
    // Uses the same level as the prepare call below, so that the two members can be compared byte
    // for byte.
    ASSERT_EQ(lzip_compress(content.data(), content.size(), 1, z.out(), &zlen), 0);
    Prepared p = prepare(content, 1, EntryEncodeOptions{8, nullptr});
    ASSERT_EQ(p.rc, 0);
    SCOPED_TRACE(::testing::Message() << "content " << content.size() << " member " << zlen);
    if (zlen < content.size()) {
      EXPECT_EQ(p.level_used, 1);
      EXPECT_EQ(p.data, z.bytes(zlen));
    } else {
      // Only the tie may end up here. If the extra zero had lengthened the member too, the
      // strictly smaller case would go untested, and this check reports it.
      EXPECT_EQ(extra, 0);
      EXPECT_EQ(p.level_used, 0);
      EXPECT_EQ(p.data, content);
    }
    // The CRC is taken over whichever form was kept, so it is computed from p.data and not from
    // content.
    EXPECT_EQ(p.crc, crc16_compute_bytewise(p.data.data(), p.data.size()));
  }
}

TEST(EntryPrepare, CompressibleContentKeepsItsLevel) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryPrepare.Compressible"));
  Bytes content = testing_entry::text_bytes(rng, 100000);
  for (int level : {1, 6, 9}) {
    Prepared p = prepare(content, level, EntryEncodeOptions{8, nullptr});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.level_used, level);
    EXPECT_LT(p.data_size, content.size());
    // The code is chosen for the compressed size, since those are the bytes it protects. Choosing
    // by the content size could give a longer code than needed.
    EXPECT_EQ(p.code, bch_choose_code(p.data_size, 8));
    Owned back;
    uint64_t back_len = 0;
    ASSERT_EQ(lzip_decompress(p.data.data(), p.data.size(), back.out(), &back_len), 0);
    EXPECT_EQ(back.bytes(back_len), content);
    EXPECT_EQ(p.crc, crc16_compute_bytewise(p.data.data(), p.data.size()));
  }
}

// Levels beyond 0 to 9 are refused, not clamped to the nearest valid one.
TEST(EntryPrepare, LevelOutsideTheTableIsRefused) {
  Bytes content(5000, 'a');
  for (int level : {-1, 10, 100}) {
    Prepared p = prepare(content, level, EntryEncodeOptions{8, nullptr});
    EXPECT_EQ(p.rc, -1) << "level " << level;
  }
}

TEST(EntryPrepare, CrcPointerMayBeNull) {
  Bytes content(300, 'q');
  Owned data;
  uint64_t size = 0;
  const BchCode* code = nullptr;
  int32_t used = 0;
  uint8_t sha[32];
  ASSERT_EQ(entry_prepare(content.data(), content.size(), 6, EntryEncodeOptions{2, nullptr},
                          data.out(), &size, &code, &used, sha, nullptr),
            0);
  // A run of 300 equal bytes shrinks, so the requested level is reported even though no CRC was
  // asked for.
  EXPECT_EQ(used, 6);
  EXPECT_NE(code, nullptr);
}

// The compressed flag decides whether the data is unpacked before its digest is compared. Failure
// in either step must return null and leave the length untouched.
TEST(EntryVerifyContent, DigestAndDecompressionDecide) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryVerifyContent"));
  Bytes content = testing_entry::text_bytes(rng, 20000);
  uint8_t sha[32];
  sha256_digest(content.data(), content.size(), sha);
  Owned z;
  uint64_t zlen = 0;
  ASSERT_EQ(lzip_compress(content.data(), content.size(), 6, z.out(), &zlen), 0);
  Bytes packed = z.bytes(zlen);
  Bytes bad_sha(sha, sha + 32);
  // Changes one bit of the last byte, so a comparison that stopped before the end of the digest
  // would be caught.
  bad_sha[31] ^= 1;

  // The last two cases fail at different steps with a correct digest: the truncated stream does
  // not unpack, while the stream taken as stored is copied as it is and then fails the digest.
  const struct Case {
    const char* name;
    Bytes data;
    int32_t compressed;
    const uint8_t* digest;
    bool ok;
  } cases[] = {
      {"stored", content, 0, sha, true},
      {"compressed", packed, 1, sha, true},
      {"stored, wrong digest", content, 0, bad_sha.data(), false},
      {"compressed, wrong digest", packed, 1, bad_sha.data(), false},
      {"truncated stream", Bytes(packed.begin(), packed.end() - 1), 1, sha, false},
      {"stream read as stored", packed, 0, sha, false},
  };
  for (const Case& c : cases) {
    // A marker that must survive every failing case.
    uint64_t len = 777;
    Owned out;
    out.p = entry_verify_content(c.data.data(), c.data.size(), c.compressed, c.digest, &len);
    if (c.ok) {
      ASSERT_NE(out.p, nullptr) << c.name;
      EXPECT_EQ(out.bytes(len), content) << c.name;
    } else {
      EXPECT_EQ(out.p, nullptr) << c.name;
      EXPECT_EQ(len, 777u) << c.name;
    }
  }
  // The copy of an empty content is a real block, not a failure.
  uint8_t empty_sha[32];
  sha256_digest("", 0, empty_sha);
  uint64_t len = 5;
  Owned out;
  // A null data pointer is accepted with size 0. The length starts at 5, so the 0 checked below
  // must have been written by the call.
  out.p = entry_verify_content(nullptr, 0, 0, empty_sha, &len);
  EXPECT_NE(out.p, nullptr);
  EXPECT_EQ(len, 0u);
}

// A stored CRC of 0000 gets the longer text, and other values get the plain mismatch. The values
// 00ff and 000a check that the hex is padded to four digits.
TEST(ReportCrc16Mismatch, TheTwoTexts) {
  const struct Case {
    uint16_t stored, computed;
    const char* text;
  } cases[] = {
      {0x1234, 0xabcd, "dunor: entry CRC16 mismatch (stored 1234, computed abcd): data corrupt\n"},
      {0x00ff, 0x000a, "dunor: entry CRC16 mismatch (stored 00ff, computed 000a): data corrupt\n"},
      {0x0000, 0x0f0e,
       "dunor: entry CRC16 is 0000 but the decoded blob computes to 0f0e: this archive predates "
       "the CRC16 migration, or the data is corrupt; re-create it\n"},
  };
  for (const Case& c : cases) {
    std::string err =
        testing_entry::capture_stderr([&] { report_crc16_mismatch(c.stored, c.computed); });
    EXPECT_EQ(err, c.text);
  }
}

}  // namespace
}  // namespace dunor
