// entry_decode: every check of the decoder, its two CRC-16 reports, the
// candidate-list fallback, and hostile header values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "archive/checksum.h"
#include "bch/code.h"
#include "bch/codec.h"
#include "bch/list_decode.h"
#include "entry/entry.h"
#include "entry/entry_helpers.h"
#include "entry/lzip.h"
#include "entry/pipeline_helpers.h"
#include "reference/reference.h"
#include "support/sha256.h"

namespace dunor {
namespace {

using testing_entry::Bytes;
using testing_entry::Decoded;
using testing_entry::Encoded;

std::string mismatch_text(uint16_t stored, uint16_t computed) {
  char buf[200];
  if (stored == 0)
    snprintf(buf, sizeof buf,
             "dunor: entry CRC16 is 0000 but the decoded blob computes to %04x: this archive "
             "predates the CRC16 migration, or the data is corrupt; re-create it\n",
             computed);
  else
    snprintf(buf, sizeof buf,
             "dunor: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n", stored,
             computed);
  return buf;
}

void expect_failed_quietly(const Decoded& d, const char* what) {
  EXPECT_EQ(d.rc, -1) << what;
  EXPECT_TRUE(d.null_content) << what;
  EXPECT_EQ(d.content_size, 0u) << what;
  EXPECT_EQ(d.err, "") << what;
}

TEST(EntryDecode, CleanEntriesDecode) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryDecode.Clean"));
  const Bytes text = testing_entry::text_bytes(rng, 40000);
  const Bytes noise = testing_entry::random_bytes(rng, 3000);
  const struct Case {
    const char* name;
    const Bytes* content;
    int level, strength;
  } cases[] = {
      {"stored, unprotected", &noise, 6, 0},
      {"compressed, unprotected", &text, 6, 0},
      {"stored, protected", &noise, 6, 4},
      {"compressed, protected", &text, 6, 32},
  };
  for (const Case& c : cases) {
    Encoded e = testing_entry::encode(*c.content, c.level, EntryEncodeOptions{c.strength, nullptr});
    ASSERT_EQ(e.rc, 0) << c.name;
    Decoded d = testing_entry::decode(e);
    EXPECT_EQ(d.rc, 0) << c.name;
    EXPECT_EQ(d.content, *c.content) << c.name;
    EXPECT_EQ(d.content_size, c.content->size()) << c.name;
    EXPECT_EQ(d.corrected, 0) << c.name;
    EXPECT_EQ(d.err, "") << c.name;
  }
}

TEST(EntryDecode, Crc16ReportsWordForWord) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryDecode.Crc16Reports"));
  const Bytes content = testing_entry::random_bytes(rng, 1000);
  Encoded plain = testing_entry::encode(content, 0, EntryEncodeOptions{0, nullptr});
  ASSERT_EQ(plain.rc, 0);
  Bytes changed = plain.payload;
  changed[321] ^= 0x40;
  const uint16_t changed_crc = crc16_compute_bytewise(changed.data(), changed.size());
  const uint16_t real_crc = plain.crc;
  ASSERT_NE(real_crc, 0);

  // An unprotected entry with one byte changed, then the same entry as one
  // written before entries carried a CRC-16 (stored 0).
  Decoded d = testing_entry::decode(plain, changed);
  EXPECT_EQ(d.rc, -1);
  EXPECT_TRUE(d.null_content);
  EXPECT_EQ(d.err, mismatch_text(real_crc, changed_crc));

  Encoded old = plain;
  old.crc = 0;
  d = testing_entry::decode(old, changed);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, mismatch_text(0, changed_crc));
  EXPECT_EQ(d.err.rfind("dunor: entry CRC16 is 0000 but the decoded blob computes to ", 0), 0u);

  // A protected entry with clean codewords and a wrong stored CRC-16: the
  // plain decoding's CRC-16 is reported once the candidate list has nothing.
  Encoded prot = testing_entry::encode(content, 0, EntryEncodeOptions{8, nullptr});
  ASSERT_EQ(prot.rc, 0);
  for (uint16_t stored : {static_cast<uint16_t>(real_crc ^ 0x0101), uint16_t{0}}) {
    Encoded bad = prot;
    bad.crc = stored;
    d = testing_entry::decode(bad);
    EXPECT_EQ(d.rc, -1);
    EXPECT_TRUE(d.null_content);
    EXPECT_EQ(d.corrected, 0);
    EXPECT_EQ(d.err, mismatch_text(stored, real_crc));
  }
}

TEST(EntryDecode, StoredSizeMustMatchTheFraming) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryDecode.StoredSize"));
  const Bytes content = testing_entry::random_bytes(rng, 2000);
  for (int strength : {0, 2, 16}) {
    Encoded e = testing_entry::encode(content, 0, EntryEncodeOptions{strength, nullptr});
    ASSERT_EQ(e.rc, 0);
    Bytes longer = e.payload;
    longer.push_back(0);
    expect_failed_quietly(testing_entry::decode(e, longer), "one byte more");
    Bytes shorter(e.payload.begin(), e.payload.end() - 1);
    expect_failed_quietly(testing_entry::decode(e, shorter), "one byte less");
    // The header's data size one off, payload intact.
    for (int64_t delta : {-1, 1}) {
      Encoded off = e;
      off.data_size = e.data_size + static_cast<uint64_t>(delta);
      expect_failed_quietly(testing_entry::decode(off), "data size off by one");
    }
  }
}

TEST(EntryDecode, AlteredDigestIsRefusedWithoutAMessage) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryDecode.AlteredDigest"));
  const Bytes text = testing_entry::text_bytes(rng, 30000);
  for (int strength : {0, 8}) {
    for (int level : {0, 6}) {
      Encoded e = testing_entry::encode(text, level, EntryEncodeOptions{strength, nullptr});
      ASSERT_EQ(e.rc, 0);
      e.sha[7] ^= 0x80;
      Decoded d = testing_entry::decode(e);
      expect_failed_quietly(d, strength ? "protected" : "unprotected");
      EXPECT_EQ(d.corrected, 0);
    }
  }
}

TEST(EntryDecode, TruncatedLzipStreamIsRefused) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryDecode.TruncatedLzip"));
  const Bytes text = testing_entry::text_bytes(rng, 30000);
  uint8_t sha[32];
  sha256_digest(text.data(), text.size(), sha);
  testing_entry::Owned z;
  uint64_t zlen = 0;
  ASSERT_EQ(lzip_compress(text.data(), text.size(), 6, z.out(), &zlen), 0);
  // The stream cut short but sealed with its own CRC-16 and, when
  // protected, valid codewords: only the decompressor can notice.
  const Bytes cut(z.p, z.p + zlen - 7);
  const uint16_t cut_crc = crc16_compute_bytewise(cut.data(), cut.size());
  expect_failed_quietly(
      testing_entry::decode_raw(cut, cut.size(), 1, 0, 0, sha, cut.size(), cut_crc), "unprotected");

  Encoded framed = testing_entry::encode(cut, 0, EntryEncodeOptions{4, nullptr});
  ASSERT_EQ(framed.rc, 0);
  ASSERT_EQ(framed.crc, cut_crc);
  expect_failed_quietly(testing_entry::decode_raw(framed.payload, framed.stored_size, 1, 1,
                                                  framed.code_id, sha, cut.size(), cut_crc),
                        "protected");
}

TEST(EntryDecode, UnknownCodeIdIsRefused) {
  Encoded e = testing_entry::encode(Bytes(100, 'u'), 0, EntryEncodeOptions{1, nullptr});
  ASSERT_EQ(e.rc, 0);
  for (uint16_t id : {0, 83, 334, 65535}) {
    Encoded bad = e;
    bad.code_id = id;
    expect_failed_quietly(testing_entry::decode(bad), "unknown code");
  }
}

// A data size whose framing under code is 2^64 + target, which 64-bit
// arithmetic wraps round onto target.
bool wrapping_data_size(const BchCode* code, uint64_t target, uint64_t* out) {
  using u128 = unsigned __int128;
  const u128 k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  const u128 goal = (u128{1} << 64) + target;
  for (u128 r = 0; r < k; ++r) {
    // r data bytes in a last, shortened codeword (with its parity), after q
    // full codewords of k + pb bytes each.
    u128 tail = r ? r + pb : 0;
    if ((goal - tail) % (k + pb) != 0) continue;
    u128 d = (goal - tail) / (k + pb) * k + r;
    if (d >> 64) continue;
    *out = static_cast<uint64_t>(d);
    return true;
  }
  return false;
}

TEST(EntryDecode, HostileDataSizeCannotWrapOntoTheStoredSize) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryDecode.HostileDataSize"));
  for (uint16_t id : {1, 46, 82}) {
    const BchCode* code = bch_code_by_id(id);
    uint64_t target = 0, data_size = 0;
    for (target = 1; target < 10000; ++target)
      if (wrapping_data_size(code, target, &data_size)) break;
    ASSERT_LT(target, 10000u) << "code " << id;
    SCOPED_TRACE(::testing::Message()
                 << "code " << id << " data size " << data_size << " wraps onto " << target);
    ASSERT_EQ(bch_encoded_size(data_size, code), target);  // the wrap is real
    Bytes payload = testing_entry::random_bytes(rng, target);
    uint8_t sha[32] = {};
    Decoded d = testing_entry::decode_raw(payload, target, 0, 1, id, sha, data_size, 0x1234);
    expect_failed_quietly(d, "hostile data size");
    EXPECT_EQ(d.corrected, 0);
  }
}

TEST(EntryDecode, UpToTErrorsInEveryCodewordAreCorrected) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryDecode.UpToT"));
  const Bytes text = testing_entry::text_bytes(rng, 60000);
  const Bytes noise = testing_entry::random_bytes(rng, 5000);
  const struct Case {
    const Bytes* content;
    int level;
    uint16_t code;
  } cases[] = {
      {&noise, 0, 1}, {&noise, 0, 2},  {&noise, 0, 7}, {&noise, 0, 11}, {&text, 6, 16},
      {&text, 3, 22}, {&noise, 0, 28}, {&text, 6, 41}, {&noise, 0, 46}, {&text, 1, 0},
  };
  for (const Case& c : cases) {
    const BchCode* code = c.code ? bch_code_by_id(c.code) : nullptr;
    Encoded e = testing_entry::encode(*c.content, c.level, EntryEncodeOptions{8, code});
    ASSERT_EQ(e.rc, 0);
    const BchCode* used = bch_code_by_id(e.code_id);
    ASSERT_NE(used, nullptr);
    SCOPED_TRACE(::testing::Message() << "code " << used->id);
    for (int round = 0; round < 3; ++round) {
      Bytes damaged = e.payload;
      int32_t flipped = 0;
      for (const auto& cw : testing_entry::codewords(e.data_size, used)) {
        int n = static_cast<int>(rng() % (used->t + 1u));
        if (round == 0) n = used->t;  // every codeword at its limit
        testing_entry::flip_random_bits(rng, damaged.data(), cw, n);
        flipped += n;
      }
      Decoded d = testing_entry::decode(e, damaged);
      ASSERT_EQ(d.rc, 0) << "round " << round;
      EXPECT_EQ(d.content, *c.content);
      EXPECT_EQ(d.corrected, flipped);
      EXPECT_EQ(d.err, "");
    }
  }
}

// Words with t + 1 errors: plain decoding of that codeword fails, and the
// candidate list must supply the content. The search over error patterns
// is seeded and deterministic. The list decoder itself serves as the
// oracle: whenever it offers the true data in some slot, the decoder must
// find it there (rejecting the earlier slots by their CRC-16), and when it
// does not, the decoder must fail rather than accept a wrong candidate.
TEST(EntryDecode, CandidateListRecoversTPlusOneErrors) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryDecode.CandidateList"));
  // Three codewords each. Under t = 8 the plain decoder mostly refuses t + 1
  // errors; under t = 1 it mostly decodes them to another codeword, whose
  // data the CRC-16 then rejects, and the list's first slot holds that same
  // wrong data: the true data can only come from a later slot.
  const struct {
    uint16_t code_id;
    int trials;
  } codes[] = {{11, 150}, {3, 500}, {4, 500}};
  int plain_refused = 0, plain_wrong = 0, recovered = 0, later_slot = 0;
  for (const auto& c : codes) {
    const BchCode* code = bch_code_by_id(c.code_id);
    const Bytes content = testing_entry::random_bytes(rng, 3 * bch_data_bytes(code) - 5);
    Encoded e = testing_entry::encode(content, 0, EntryEncodeOptions{0, code});
    ASSERT_EQ(e.rc, 0);
    const auto words = testing_entry::codewords(e.data_size, code);
    ASSERT_EQ(words.size(), 3u);
    for (int trial = 0; trial < c.trials; ++trial) {
      Bytes damaged = e.payload;
      testing_entry::flip_random_bits(rng, damaged.data(), words[1], code->t + 1);
      Bytes out(e.data_size);
      int32_t count = 0;
      const bool plain_ok = bch_decode_buffer(damaged.data(), damaged.size(), e.data_size, code,
                                              out.data(), &count) == 0;
      if (plain_ok) {
        ASSERT_NE(out, content);  // t + 1 flips are never within t of the truth
        ++plain_wrong;
      } else {
        ++plain_refused;
      }
      Bytes slots(ENTRY_DECODE_MAX_CANDIDATES * e.data_size);
      int offered = bch_list_decode(damaged.data(), damaged.size(), e.data_size, code, slots.data(),
                                    ENTRY_DECODE_MAX_CANDIDATES);
      int true_slot = -1;
      for (int i = 0; i < offered && true_slot < 0; ++i)
        if (memcmp(&slots[i * e.data_size], content.data(), e.data_size) == 0) true_slot = i;

      Decoded d = testing_entry::decode(e, damaged);
      SCOPED_TRACE(::testing::Message()
                   << "code " << c.code_id << " trial " << trial << ", " << offered << " offered");
      if (true_slot < 0) {
        EXPECT_EQ(d.rc, -1);
        EXPECT_TRUE(d.null_content);
        continue;
      }
      ++recovered;
      if (true_slot > 0) ++later_slot;
      ASSERT_EQ(d.rc, 0) << "true data in slot " << true_slot;
      EXPECT_EQ(d.content, content);
      // Only the plain decoding counts: 0 when it failed, its own count when
      // it produced the wrong codeword.
      EXPECT_EQ(d.corrected, plain_ok ? count : 0);
      EXPECT_EQ(d.err, "");
    }
  }
  printf(
      "t + 1 errors: plain decoder refused %d, decoded to another codeword %d; "
      "recovered from the list %d, %d of them from a slot after the first\n",
      plain_refused, plain_wrong, recovered, later_slot);
  EXPECT_GE(recovered, 3);
  EXPECT_GE(later_slot, 1);
}

TEST(EntryDecode, TooManyErrorsNeverYieldWrongContent) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryDecode.TooMany"));
  const Bytes text = testing_entry::text_bytes(rng, 20000);
  for (uint16_t id : {2, 7, 11}) {
    const BchCode* code = bch_code_by_id(id);
    Encoded e = testing_entry::encode(text, 6, EntryEncodeOptions{0, code});
    ASSERT_EQ(e.rc, 0);
    const auto words = testing_entry::codewords(e.data_size, code);
    for (int trial = 0; trial < 20; ++trial) {
      Bytes damaged = e.payload;
      const auto& cw = words[rng() % words.size()];
      testing_entry::flip_random_bits(rng, damaged.data(), cw,
                                      code->t + 1 + static_cast<int>(rng() % 8));
      Decoded d = testing_entry::decode(e, damaged);
      if (d.rc == 0)
        EXPECT_EQ(d.content, text) << "code " << id << " trial " << trial;
      else
        EXPECT_TRUE(d.null_content);
    }
  }
}

}  // namespace
}  // namespace dunor

namespace dunor {
namespace {

// Seeded random damage to every input of the decoder at once: payload
// bytes, its length, the header's sizes, flags, code id and CRC-16. Whatever
// comes in, the decoder returns (never ends the process, never reads outside
// the payload under the sanitizers), and a 0 result always carries the true
// content.
TEST(EntryDecode, RandomDamageNeverPassesWrongContent) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryDecode.RandomDamage"));
  const Bytes text = testing_entry::text_bytes(rng, 4000);
  const Bytes noise = testing_entry::random_bytes(rng, 700);
  const EntryEncodeOptions opts[] = {
      {0, nullptr}, {2, nullptr}, {8, nullptr}, {0, bch_code_by_id(3)}};
  int passed = 0, trials = 0;
  for (const Bytes* content : {&text, &noise}) {
    for (const EntryEncodeOptions& o : opts) {
      const Encoded clean = testing_entry::encode(*content, 6, o);
      ASSERT_EQ(clean.rc, 0);
      for (int trial = 0; trial < 60; ++trial, ++trials) {
        Encoded e = clean;
        Bytes payload = clean.payload;
        switch (rng() % 6) {
          case 0:  // scattered bytes
            for (int i = 1 + static_cast<int>(rng() % 4); i > 0 && !payload.empty(); --i)
              payload[rng() % payload.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            break;
          case 1:  // cut or extended
            if (rng() & 1 && !payload.empty())
              payload.resize(rng() % payload.size());
            else
              payload.resize(payload.size() + 1 + rng() % 40, static_cast<uint8_t>(rng()));
            break;
          case 2:  // data size near its own, or anything at all
            e.data_size = rng() & 1 ? e.data_size + (rng() % 9) - 4 : rng();
            break;
          case 3:  // another code, or the flag flipped
            if (rng() & 1)
              e.code_id = static_cast<uint16_t>(rng() % 90);
            else
              e.is_protected = !e.is_protected;
            break;
          case 4:  // compressed flag flipped, or a wrong CRC-16 with damage
            if (rng() & 1)
              e.level_used = e.level_used ? 0 : 6;
            else
              e.crc = static_cast<uint16_t>(rng());
            if (!payload.empty()) payload[rng() % payload.size()] ^= 0x01;
            break;
          default:  // a burst over one stretch
            if (!payload.empty()) {
              size_t at = rng() % payload.size();
              for (size_t i = at; i < payload.size() && i < at + 1 + rng() % 6; ++i)
                payload[i] = static_cast<uint8_t>(rng());
            }
        }
        Decoded d = testing_entry::decode(e, payload);
        if (d.rc == 0) {
          ++passed;
          EXPECT_EQ(d.content, *content) << "trial " << trial;
        } else {
          EXPECT_TRUE(d.null_content);
          EXPECT_EQ(d.content_size, 0u);
        }
      }
    }
  }
  printf("random damage: %d of %d decodings recovered the content\n", passed, trials);
}

}  // namespace
}  // namespace dunor
