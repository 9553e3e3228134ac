// Whole-buffer encoding and decoding with the library's own (null) back end:
// framing sizes and bytes, length checks, correction counts, a failing
// codeword, the execution mode, and the fast processor paths held against
// their per-codeword reference forms.
#include <cstring>

#include <gtest/gtest.h>

#include "bch/backend.h"
#include "bch/codec.h"
#include "bch/codec_internal.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "codec_helpers.h"
#include "dunor.h"
#include "reference/reference.h"

namespace dunor {
namespace {

using codec_test::Bytes;

const BchCode* code(int id) {
  return bch_code_by_id(static_cast<uint16_t>(id));
}

// Codes of every strength, short and long words, parity bits a multiple of
// 8 (3, 46) and not (1, 2, 7, 26).
constexpr int FRAMING_IDS[] = {1, 2, 3, 7, 22, 26, 46};

TEST(CodecBuffer, FramingAtZeroKAndKPlusOneBytes) {
  std::mt19937_64 rng(codec_test::test_seed());
  for (int id : FRAMING_IDS) {
    const BchCode* c = code(id);
    const uint64_t k = bch_data_bytes(c), pb = bch_parity_bytes(c);
    const struct {
      uint64_t len, expect;
    } cases[] = {{0, pb}, {k, k + pb}, {k + 1, k + 1 + 2 * pb}};
    for (const auto& tc : cases) {
      SCOPED_TRACE(testing::Message() << "id " << id << ", " << tc.len << " bytes");
      Bytes data = codec_test::random_bytes(rng, tc.len);
      Bytes out(tc.expect);  // exact size: a write past it trips the sanitizer
      ASSERT_EQ(bch_encode_buffer(tc.len ? data.data() : nullptr, tc.len, c, out.data()),
                tc.expect);
      EXPECT_EQ(out, codec_test::frame_reference(data, c));
      if (tc.len == 0) {
        EXPECT_EQ(out, Bytes(pb, 0));
      }
      if (tc.len == k + 1) {
        // The second codeword carries exactly the last data byte.
        EXPECT_EQ(out[k + pb], data[k]);
      }
      Bytes back(tc.len + 1, 0x55);
      int32_t corrected = 99;
      ASSERT_EQ(bch_decode_buffer(out.data(), out.size(), tc.len, c, back.data(), &corrected), 0);
      EXPECT_EQ(corrected, 0);
      EXPECT_EQ(Bytes(back.begin(), back.begin() + tc.len), data);
      EXPECT_EQ(back[tc.len], 0x55);
    }
  }
}

TEST(CodecBuffer, EncodedLengthOneByteOffFails) {
  std::mt19937_64 rng(codec_test::test_seed());
  for (int id : {1, 7, 26}) {
    const BchCode* c = code(id);
    const uint64_t k = bch_data_bytes(c);
    for (uint64_t len : {uint64_t{0}, uint64_t{1}, k, k + 1, 3 * k + 5}) {
      Bytes data = codec_test::random_bytes(rng, len);
      Bytes enc = codec_test::frame_reference(data, c);
      enc.push_back(0);  // room for the one-longer case
      Bytes out(len + 1);
      for (int64_t delta : {-1, 1}) {
        SCOPED_TRACE(testing::Message() << "id " << id << ", " << len << " bytes, " << delta);
        int32_t corrected = 99;
        EXPECT_EQ(
            bch_decode_buffer(enc.data(), enc.size() - 1 + delta, len, c, out.data(), &corrected),
            -1);
        EXPECT_EQ(corrected, 0);
      }
      EXPECT_EQ(bch_decode_buffer(enc.data(), enc.size() - 1, len, c, out.data(), nullptr), 0);
    }
  }
}

TEST(CodecBuffer, OneFlippedBitPerCodewordIsCountedOncePerCodeword) {
  std::mt19937_64 rng(codec_test::test_seed());
  for (int id : FRAMING_IDS) {
    const BchCode* c = code(id);
    const uint64_t k = bch_data_bytes(c);
    const uint64_t len = std::min<uint64_t>(4 * k + 3, 40000);
    Bytes data = codec_test::random_bytes(rng, len);
    Bytes clean = codec_test::frame_reference(data, c);
    auto words = codec_test::words_of(len, c);
    // One bit in each codeword, then in just two of them.
    for (size_t damaged : {words.size(), size_t{2}}) {
      SCOPED_TRACE(testing::Message() << "id " << id << ", " << damaged << " codewords hit");
      Bytes enc = clean;
      for (size_t i = 0; i < damaged; ++i) {
        size_t w = damaged == words.size() ? i : i * (words.size() - 1);
        codec_test::flip_random(rng, enc.data() + words[w].encoded_offset, words[w].data_len, c, 1);
      }
      Bytes out(len);
      int32_t corrected = -1;
      ASSERT_EQ(bch_decode_buffer(enc.data(), enc.size(), len, c, out.data(), &corrected), 0);
      EXPECT_EQ(corrected, static_cast<int32_t>(damaged));
      EXPECT_EQ(out, data);
    }
  }
}

TEST(CodecBuffer, FailingMiddleCodewordFailsTheCallAfterTheFirst) {
  std::mt19937_64 rng(codec_test::test_seed());
  for (int id : {2, 7, 26}) {
    SCOPED_TRACE(testing::Message() << "id " << id);
    const BchCode* c = code(id);
    const uint64_t k = bch_data_bytes(c);
    const uint64_t len = 2 * k + k / 2;
    Bytes data = codec_test::random_bytes(rng, len);
    Bytes enc = codec_test::frame_reference(data, c);
    auto words = codec_test::words_of(len, c);
    ASSERT_EQ(words.size(), 3u);
    // One correctable error in the first codeword, too many in the second.
    codec_test::flip_random(rng, enc.data(), words[0].data_len, c, 1);
    Bytes good = enc;
    while (!codec_test::damage_beyond_repair(rng, enc, words[1], c, c->t + 3)) enc = good;
    Bytes out(len, 0xA5);
    int32_t corrected = 99;
    EXPECT_EQ(bch_decode_buffer(enc.data(), enc.size(), len, c, out.data(), &corrected), -1);
    EXPECT_EQ(corrected, 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + k), Bytes(data.begin(), data.begin() + k));
    // Decoding stopped at the failure: the third range was never written.
    EXPECT_EQ(Bytes(out.begin() + 2 * k, out.end()), Bytes(len - 2 * k, 0xA5));
  }
}

TEST(CodecBuffer, EmptyBufferDecodesItsParityOnlyCodeword) {
  const BchCode* c = code(7);
  const uint64_t pb = bch_parity_bytes(c);
  Bytes enc(pb, 0);
  codec_test::flip_bit(enc.data(), 3);
  int32_t corrected = 99;
  EXPECT_EQ(bch_decode_buffer(enc.data(), pb, 0, c, nullptr, &corrected), 0);
  EXPECT_EQ(corrected, 1);
}

TEST(CodecMode, SetterRefusesValuesAboveTwoAndKeepsTheMode) {
  EXPECT_EQ(bch_get_backend_mode(), BCH_MODE_AUTO);  // every test leaves it so
  EXPECT_EQ(bch_set_backend_mode(2), 0);
  EXPECT_EQ(bch_get_backend_mode(), BCH_MODE_CPU);
  EXPECT_EQ(bch_set_backend_mode(3), -1);
  EXPECT_EQ(bch_get_backend_mode(), BCH_MODE_CPU);
  EXPECT_EQ(bch_set_backend_mode(0xFFFFFFFFu), -1);
  EXPECT_EQ(bch_get_backend_mode(), BCH_MODE_CPU);
  EXPECT_EQ(bch_set_backend_mode(1), 0);
  EXPECT_EQ(bch_get_backend_mode(), BCH_MODE_BACKEND);
  EXPECT_EQ(bch_set_backend_mode(0), 0);
  EXPECT_EQ(bch_get_backend_mode(), BCH_MODE_AUTO);
}

TEST(CodecNullBackend, DeclinesEveryJobAndAnswersTheDeviceQueries) {
#ifdef DUNOR_BACKEND_PARALLEL
  GTEST_SKIP() << "the library carries the parallel back end";
#endif
  const BchCode* c = code(7);
  uint8_t byte = 0x42, out[8] = {};
  int32_t corrected = 5;
  EXPECT_EQ(bch_backend_available(), 0);
  EXPECT_EQ(bch_backend_encode(&byte, 1, c, out), 0u);
  EXPECT_EQ(bch_backend_decode(out, 6, 1, c, out, &corrected), -2);
  EXPECT_EQ(bch_backend_encode_batch(nullptr, 0), -2);
  EXPECT_EQ(bch_backend_decode_batch(nullptr, 0), -2);
  EXPECT_EQ(corrected, 5);  // nothing read or written
  EXPECT_EQ(bch_backend_init(), -1);
  EXPECT_EQ(bch_backend_select_device(0), -1);
  EXPECT_EQ(bch_backend_shutdown(), 0);
  EXPECT_EQ(bch_backend_device_count(), 0);
  char name[4] = {'x', 'y', 'z', 'w'};
  EXPECT_EQ(bch_backend_device_name(0, name, sizeof name), -1);
  EXPECT_EQ(name[0], '\0');
  EXPECT_EQ(name[1], 'y');
  EXPECT_EQ(bch_backend_device_name(0, name + 1, 0), -1);
  EXPECT_EQ(name[1], 'y');
  EXPECT_EQ(bch_backend_device_name(0, nullptr, 16), -1);
  BchBackendStats stats;
  memset(&stats, 0xFF, sizeof stats);
  bch_backend_get_stats(&stats);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&stats), reinterpret_cast<uint8_t*>(&stats + 1)),
            Bytes(64, 0));
  bch_backend_get_stats(nullptr);
  EXPECT_EQ(bch_backend_prepare_code(c), -2);
  EXPECT_EQ(bch_backend_drain(), 0);
}

// A buffer of the single-buffer threshold for t = 32, so that mode 0 would
// offer it too: every mode gives the processor's bytes with the null back end.
TEST(CodecNullBackend, LargeBufferInEveryModeIsDoneByTheProcessor) {
#ifdef DUNOR_BACKEND_PARALLEL
  GTEST_SKIP() << "the library carries the parallel back end";
#endif
  std::mt19937_64 rng(codec_test::test_seed());
  const BchCode* c = code(46);
  const uint64_t len = detail::bch_offer_threshold(32, false);
  Bytes data = codec_test::random_bytes(rng, len);
  Bytes expect(bch_encoded_size(len, c));
  ASSERT_EQ(bch_set_backend_mode(BCH_MODE_CPU), 0);
  ASSERT_EQ(bch_encode_buffer(data.data(), len, c, expect.data()), expect.size());
  // Spot-check the processor path's bytes against bch_encode itself.
  for (const auto& w :
       {codec_test::words_of(len, c).front(), codec_test::words_of(len, c).back()}) {
    Bytes one(w.data_len + bch_parity_bytes(c));
    ASSERT_EQ(bch_encode(data.data() + w.data_offset, w.data_len, c, one.data()), 0);
    EXPECT_EQ(0, memcmp(one.data(), expect.data() + w.encoded_offset, one.size()));
  }
  auto hit = codec_test::words_of(len, c)[200];
  expect[hit.encoded_offset + 17] ^= 0x24;  // two errors to correct
  for (uint32_t mode : {BCH_MODE_BACKEND, BCH_MODE_AUTO, BCH_MODE_CPU}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    ASSERT_EQ(bch_set_backend_mode(mode), 0);
    Bytes enc(expect.size());
    ASSERT_EQ(bch_encode_buffer(data.data(), len, c, enc.data()), enc.size());
    enc[hit.encoded_offset + 17] ^= 0x24;
    EXPECT_EQ(enc, expect);
    Bytes out(len);
    int32_t corrected = 0;
    ASSERT_EQ(bch_decode_buffer(enc.data(), enc.size(), len, c, out.data(), &corrected), 0);
    EXPECT_EQ(corrected, 2);
    EXPECT_EQ(out, data);
  }
  ASSERT_EQ(bch_set_backend_mode(BCH_MODE_AUTO), 0);
}

// The processor paths share one encoder over a buffer and skip bch_decode
// for clean codewords; they must give exactly what one bch_encode /
// bch_decode per codeword gives, errors or not.
TEST(CodecBuffer, FastProcessorPathsEqualTheReferenceForms) {
  const uint64_t seed = codec_test::test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  constexpr int IDS[] = {1, 2, 4, 5, 7, 11, 16, 22, 26, 35, 46, 60, 80, 82};
  for (int id : IDS) {
    const BchCode* c = code(id);
    const uint64_t k = bch_data_bytes(c);
    for (int trial = 0; trial < 6; ++trial) {
      // Up to nine codewords: groups of four side by side and single ones.
      uint64_t len = rng() % std::min<uint64_t>(9 * k + 2, 12000);
      SCOPED_TRACE(testing::Message() << "id " << id << ", " << len << " bytes");
      Bytes data = codec_test::random_bytes(rng, len);
      Bytes fast(bch_encoded_size(len, c)), ref(fast.size());
      const uint8_t* src = len ? data.data() : nullptr;
      ASSERT_EQ(detail::bch_encode_buffer_cpu(src, len, c, fast.data()), fast.size());
      ASSERT_EQ(detail::bch_encode_buffer_reference(src, len, c, ref.data()), ref.size());
      ASSERT_EQ(fast, ref);
      // Damage: clean, up to t, and beyond t errors per codeword.
      Bytes enc = fast;
      auto words = codec_test::words_of(len, c);
      if (words.empty()) words.push_back({0, 0, 0});
      for (const auto& w : words) {
        int errors = static_cast<int>(rng() % (c->t + 3));
        if (trial == 0) errors = 0;
        codec_test::flip_random(rng, enc.data() + w.encoded_offset, w.data_len, c, errors);
      }
      Bytes out_fast(len + 1, 0x11), out_ref(len + 1, 0x11);
      int64_t cf = -5, cr = -5;
      int rf = detail::bch_decode_buffer_cpu(enc.data(), enc.size(), len, c, out_fast.data(), &cf);
      int rr =
          detail::bch_decode_buffer_reference(enc.data(), enc.size(), len, c, out_ref.data(), &cr);
      ASSERT_EQ(rf, rr);
      ASSERT_EQ(cf, cr);
      ASSERT_EQ(out_fast, out_ref);
      if (trial == 0) {
        EXPECT_EQ(Bytes(out_fast.begin(), out_fast.end() - 1), data);
      }
    }
  }
}

}  // namespace
}  // namespace dunor
