// entry_encode: the payload and the header values of the whole encoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "archive/checksum.h"
#include "bch/code.h"
#include "entry/entry.h"
#include "entry/entry_helpers.h"
#include "entry/lzip.h"
#include "entry/pipeline_helpers.h"
#include "reference/reference.h"
#include "support/sha256.h"

namespace dunor {
namespace {

using testing_entry::Bytes;
using testing_entry::Encoded;

// The sizes and codes the archive format fixes for typical contents.
TEST(EntryEncode, SizesAndCodes) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryEncode.SizesAndCodes"));
  const struct Case {
    const char* name;
    size_t len;
    int level;
    int strength;
    // Zero passes a null code, so the strength alone picks one. A nonzero id takes effect even at
    // strength 0: 30 bytes under code 3 are stored as 31.
    uint16_t explicit_code;
    uint16_t code_id;
    // The data length plus one parity block per codeword, for example 1000 + 13 = 1013, or 1000000
    // + 2 * 22 = 1000044. With code 0 it equals the data length.
    uint64_t stored_size;
  } cases[] = {
      {"empty content", 0, 6, 1, 0, 1, 1},
      {"1000 bytes at strength 8", 1000, 6, 8, 0, 26, 1013},
      {"two m = 22 codewords", 1000000, 1, 8, 0, 80, 1000044},
      {"117 bytes", 117, 6, 8, 0, 11, 127},
      {"118 bytes", 118, 6, 8, 0, 15, 129},
      {"explicit code 1 over 100 bytes", 100, 6, 8, 1, 1, 107},
      {"explicit code at strength 0", 30, 6, 0, 3, 3, 31},
      {"explicit code 77, three codewords", 1048571, 0, 1, 77, 77, 1048580},
      {"strength 0", 1000, 6, 0, 0, 0, 1000},
      {"strength -1", 1000, 6, -1, 0, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases draw from one generator, so adding or reordering rows changes the bytes that later
    // rows get from the same seed.
    Bytes content = testing_entry::random_bytes(rng, c.len);
    Encoded e = testing_entry::encode(
        content, c.level,
        EntryEncodeOptions{c.strength,
                           c.explicit_code ? bch_code_by_id(c.explicit_code) : nullptr});
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.level_used, 0);  // random bytes never shrink
    EXPECT_EQ(e.data_size, c.len);
    EXPECT_EQ(e.code_id, c.code_id);
    EXPECT_EQ(e.is_protected, c.code_id ? 1 : 0);
    EXPECT_EQ(e.stored_size, c.stored_size);
    ASSERT_EQ(e.payload.size(), c.stored_size);
    // The CRC-16 covers the data as stored before parity is added. At level 0 that is the content
    // itself.
    EXPECT_EQ(e.crc, crc16_compute_bytewise(content.data(), content.size()));
    uint8_t sha[32];
    sha256_digest(content.data(), content.size(), sha);
    EXPECT_EQ(memcmp(e.sha, sha, 32), 0);
    // Code 0 stores the data bare, so there is no framing to walk.
    if (!c.code_id) {
      EXPECT_EQ(e.payload, content);
      continue;
    }
    // Codeword framing: k data bytes, then the parity, no gaps; the last
    // codeword shortened.
    const BchCode* code = bch_code_by_id(c.code_id);
    const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
    uint64_t pos = 0, off = 0;
    // The body must run once even for empty content: take is 0 and off becomes 1, the lone parity
    // byte. A plain while loop would leave off at 0 and miss the stored size of 1.
    do {
      uint64_t take = std::min<uint64_t>(k, c.len - pos);
      // Checked before the comparison so that a short payload stops the test instead of being read
      // past its end.
      ASSERT_LE(off + take + pb, e.payload.size());
      // Empty content may have a null data pointer, which memcmp must not be given even for zero
      // bytes.
      if (take) {
        EXPECT_EQ(memcmp(&e.payload[off], content.data() + pos, take), 0) << "at " << off;
      }
      pos += take;
      off += take + pb;
    } while (pos < c.len);
    EXPECT_EQ(off, e.payload.size());
  }
}

TEST(EntryEncode, EmptyContentIsOneParityByte) {
  Encoded e = testing_entry::encode(Bytes(), 6, EntryEncodeOptions{1, nullptr});
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.level_used, 0);
  EXPECT_EQ(e.data_size, 0u);
  EXPECT_EQ(e.code_id, 1);
  EXPECT_EQ(e.is_protected, 1);
  EXPECT_EQ(e.stored_size, 1u);
  EXPECT_EQ(e.payload, Bytes{0x00});  // the parity of the empty message
  // The CRC-16 of no bytes is 0xFFFF, not 0.
  EXPECT_EQ(e.crc, 0xFFFF);
}

TEST(EntryEncode, RefusedStrengthsHandOutNothing) {
  Bytes content(500, 'z');
  // Strengths 0 and -1 are accepted above as no protection, so a refusal is distinct from storing
  // without parity.
  for (int strength : {3, 64}) {
    Encoded e = testing_entry::encode(content, 6, EntryEncodeOptions{strength, nullptr});
    EXPECT_EQ(e.rc, -1) << "strength " << strength;
    EXPECT_TRUE(e.null_payload);
    EXPECT_EQ(e.stored_size, 0u);
    EXPECT_EQ(e.code_id, 0);
    EXPECT_EQ(e.is_protected, 0);
  }
}

TEST(EntryEncode, CompressibleContentIsCompressedThenProtected) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryEncode.Compressible"));
  Bytes content = testing_entry::text_bytes(rng, 200000);
  Encoded e = testing_entry::encode(content, 6, EntryEncodeOptions{8, nullptr});
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.level_used, 6);
  EXPECT_LT(e.data_size, content.size());
  // The code is chosen from the compressed size, since that is what the codeword holds. Passing
  // the content's 200000 bytes could select another code.
  const BchCode* code = bch_choose_code(e.data_size, 8);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(e.code_id, code->id);
  EXPECT_EQ(e.stored_size, bch_encoded_size(e.data_size, code));
  // The data inside the single codeword is the lzip member of the content.
  testing_entry::Owned z;
  uint64_t zlen = 0;
  // Compressing again at the same level gives the expected bytes, which relies on lzip_compress
  // being deterministic.
  ASSERT_EQ(lzip_compress(content.data(), content.size(), 6, z.out(), &zlen), 0);
  ASSERT_EQ(zlen, e.data_size);
  // Data comes first in a codeword, so the member starts at offset 0. Only zlen bytes are compared
  // because parity follows.
  EXPECT_EQ(memcmp(e.payload.data(), z.p, zlen), 0);
  // Here the CRC-16 is taken over the compressed member, not over the original content.
  EXPECT_EQ(e.crc, crc16_compute_bytewise(z.p, zlen));
}

TEST(EntryEncode, OutputsAreDeterministic) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryEncode.Deterministic"));
  Bytes content = testing_entry::text_bytes(rng, 50000);
  Encoded a = testing_entry::encode(content, 4, EntryEncodeOptions{16, nullptr});
  // Same content, level and strength as the first call, so a difference could only come from state
  // outside the arguments.
  Encoded b = testing_entry::encode(content, 4, EntryEncodeOptions{16, nullptr});
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.payload, b.payload);
  EXPECT_EQ(a.crc, b.crc);
}

}  // namespace
}  // namespace dunor
