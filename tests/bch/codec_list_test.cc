// Candidate list decoding of single codewords and whole buffers.
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "bch/codec_internal.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/list_decode.h"
#include "codec_helpers.h"
#include "reference/reference.h"

namespace dunor {
namespace {

using codec_test::Bytes;
using codec_test::ByteSet;

const BchCode* code(int id) {
  return bch_code_by_id(static_cast<uint16_t>(id));
}

// A random codeword of data_len data bytes.
Bytes codeword(std::mt19937_64& rng, uint64_t data_len, const BchCode* c, Bytes* data) {
  *data = codec_test::random_bytes(rng, data_len);
  return codec_test::frame_reference(*data, c);
}

// Code bits in which two codewords of the same length differ.
int distance(const Bytes& a, const Bytes& b, uint64_t data_len, const BchCode* c) {
  int d = 0;
  for (uint64_t p = 0; p < codec_test::code_bits(data_len, c); ++p)
    d += ((a[p / 8] ^ b[p / 8]) >> (7 - p % 8)) & 1;
  return d;
}

std::vector<Bytes> slots(const Bytes& area, int count, uint64_t len) {
  std::vector<Bytes> s;
  for (int i = 0; i < count; ++i)
    s.emplace_back(area.begin() + i * len, area.begin() + (i + 1) * len);
  return s;
}

TEST(CodecList, ValidWordAndBadArguments) {
  std::mt19937_64 rng(codec_test::test_seed());
  const BchCode* c = code(7);
  Bytes data;
  Bytes w = codeword(rng, 40, c, &data);
  Bytes out(16 * 40);
  EXPECT_EQ(bch_list_decode_codeword(w.data(), w.size(), 40, c, out.data(), 16), 0);
  EXPECT_EQ(bch_list_decode_codeword(w.data(), w.size() - 1, 40, c, out.data(), 16), -1);
  EXPECT_EQ(bch_list_decode_codeword(w.data(), w.size() + 1, 40, c, out.data(), 16), -1);
  EXPECT_EQ(bch_list_decode_codeword(w.data(), w.size(), 40, c, out.data(), 0), 0);
  EXPECT_EQ(bch_list_decode_codeword(w.data(), w.size(), 40, c, out.data(), -3), 0);
  // A buffer of valid codewords (the caller rejected it): nothing to offer.
  Bytes buf_data = codec_test::random_bytes(rng, 150);
  Bytes buf = codec_test::frame_reference(buf_data, c);
  Bytes area(16 * 150);
  EXPECT_EQ(bch_list_decode(buf.data(), buf.size(), 150, c, area.data(), 16), 0);
  // The empty buffer must be exactly one parity-only codeword.
  Bytes empty(bch_parity_bytes(c) + 1, 0);
  EXPECT_EQ(bch_list_decode(empty.data(), empty.size(), 0, c, area.data(), 16), -1);
  EXPECT_EQ(bch_list_decode(empty.data(), empty.size() - 1, 0, c, area.data(), 16), 0);
}

// Up to t errors: the plain decoding comes first, and every candidate is a
// codeword within t + 1 bits of the received word (a flip plus at most t
// corrections), all distinct.
TEST(CodecList, CorrectableWordGivesItsPlainDecodingFirst) {
  const uint64_t seed = codec_test::test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  for (int id : {1, 2, 4, 7, 11, 16, 22, 26}) {
    const BchCode* c = code(id);
    for (int trial = 0; trial < 8; ++trial) {
      uint64_t len = 1 + rng() % std::min<uint32_t>(bch_data_bytes(c), 300);
      Bytes data;
      Bytes w = codeword(rng, len, c, &data);
      int errors = 1 + static_cast<int>(rng() % c->t);
      Bytes received = w;
      codec_test::flip_random(rng, received.data(), len, c, errors);
      SCOPED_TRACE(testing::Message()
                   << "id " << id << ", " << len << " bytes, " << errors << " errors");
      Bytes out(16 * len);
      int n = bch_list_decode_codeword(received.data(), received.size(), len, c, out.data(), 16);
      ASSERT_GE(n, 1);
      auto cands = slots(out, n, len);
      EXPECT_EQ(cands[0], data);
      EXPECT_EQ(ByteSet(cands.begin(), cands.end()).size(), cands.size());
      for (const Bytes& d : cands)
        EXPECT_LE(distance(codec_test::frame_reference(d, c), received, len, c), c->t + 1);
      EXPECT_EQ(received != w, true);  // the input was not modified: still damaged
    }
  }
}

// With fewer than t errors every single-bit trial lands within t bits of the
// same codeword again: the duplicates are dropped and only one candidate
// remains.
TEST(CodecList, DuplicateTrialResultsAppearOnce) {
  std::mt19937_64 rng(codec_test::test_seed());
  for (int id : {2, 7, 26}) {
    const BchCode* c = code(id);
    for (int errors = 1; errors < c->t; ++errors) {
      Bytes data;
      Bytes w = codeword(rng, 12, c, &data);
      codec_test::flip_random(rng, w.data(), 12, c, errors);
      Bytes out(16 * 12);
      EXPECT_EQ(bch_list_decode_codeword(w.data(), w.size(), 12, c, out.data(), 16), 1)
          << "id " << id << ", " << errors << " errors";
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), data);
    }
  }
}

// Id 1 at full length is a perfect code: every word lies within one bit of a
// codeword, so every trial of a twice-damaged codeword decodes, and a buffer
// of such codewords offers more than 16 distinct candidates.
class ManyCandidates : public testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(codec_test::test_seed());
    c = code(1);
    data = codec_test::random_bytes(rng, 15 * 12);
    enc = codec_test::frame_reference(data, c);
    for (const auto& w : codec_test::words_of(data.size(), c))
      codec_test::flip_random(rng, enc.data() + w.encoded_offset, w.data_len, c, 2);
  }
  int run(int max, Bytes* area) {
    area->assign(static_cast<size_t>(std::max(max, 1)) * data.size(), 0);
    return bch_list_decode(enc.data(), enc.size(), data.size(), c, area->data(), max);
  }
  const BchCode* c = nullptr;
  Bytes data, enc;
};

TEST_F(ManyCandidates, CapOf16AndMaxOf1) {
  Bytes a16, a100, a1, a5;
  ASSERT_EQ(run(16, &a16), 16);
  ASSERT_EQ(run(100, &a100), 16);
  EXPECT_EQ(Bytes(a100.begin(), a100.begin() + a16.size()), a16);
  ASSERT_EQ(run(1, &a1), 1);
  ASSERT_EQ(run(5, &a5), 5);
  EXPECT_EQ(a5, Bytes(a16.begin(), a16.begin() + 5 * data.size()));
  EXPECT_EQ(a1, Bytes(a16.begin(), a16.begin() + data.size()));
  auto cands = slots(a16, 16, data.size());
  EXPECT_EQ(ByteSet(cands.begin(), cands.end()).size(), 16u);
  EXPECT_EQ(run(0, &a1), 0);
  // Per codeword too: max 1 gives at most one, any max at most 16.
  Bytes one(15 * 16);
  EXPECT_LE(bch_list_decode_codeword(enc.data(), 16, 15, c, one.data(), 1), 1);
  EXPECT_LE(bch_list_decode_codeword(enc.data(), 16, 15, c, one.data(), 1000), 16);
}

TEST(CodecList, ThreeCodewordsWithAFailingMiddleOne) {
  const uint64_t seed = codec_test::test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  for (int id : {2, 7, 11}) {
    const BchCode* c = code(id);
    const uint64_t k = bch_data_bytes(c), len = 2 * k + 5;
    Bytes data = codec_test::random_bytes(rng, len);
    Bytes clean = codec_test::frame_reference(data, c);
    auto words = codec_test::words_of(len, c);
    ASSERT_EQ(words.size(), 3u);
    // Search for damage the list offers candidates for (t + 1 errors, one
    // correctable error in each outer codeword). Under id 2 few damaged
    // words get any, so the search is long enough to find one whatever the
    // seed.
    bool found = false;
    for (int attempt = 0; attempt < 4000 && !found; ++attempt) {
      Bytes enc = clean;
      codec_test::flip_random(rng, enc.data() + words[0].encoded_offset, words[0].data_len, c, 1);
      codec_test::flip_random(rng, enc.data() + words[2].encoded_offset, words[2].data_len, c, 1);
      if (!codec_test::damage_beyond_repair(rng, enc, words[1], c, c->t + 1)) continue;
      Bytes area(16 * len);
      const Bytes before = enc;
      int n = bch_list_decode(enc.data(), enc.size(), len, c, area.data(), 16);
      ASSERT_GE(n, 0);
      EXPECT_EQ(enc, before);
      if (n == 0) continue;
      auto cands = slots(area, n, len);
      ByteSet middles;
      for (const Bytes& cand : cands) {
        EXPECT_EQ(Bytes(cand.begin(), cand.begin() + k), Bytes(data.begin(), data.begin() + k));
        EXPECT_EQ(Bytes(cand.begin() + 2 * k, cand.end()), Bytes(data.begin() + 2 * k, data.end()));
        middles.insert(Bytes(cand.begin() + k, cand.begin() + 2 * k));
      }
      EXPECT_EQ(middles.size(), cands.size());
      // The same candidates as the middle codeword's own list, in order.
      Bytes own(16 * k);
      int m = bch_list_decode_codeword(enc.data() + words[1].encoded_offset,
                                       k + bch_parity_bytes(c), k, c, own.data(), 16);
      ASSERT_EQ(m, n);
      for (int i = 0; i < n; ++i)
        EXPECT_EQ(Bytes(cands[i].begin() + k, cands[i].begin() + 2 * k),
                  Bytes(own.begin() + i * k, own.begin() + (i + 1) * k));
      found = true;
    }
    EXPECT_TRUE(found) << "id " << id << ": no damage with candidates in 4000 attempts";
  }
}

// A short input (the entry decoder never passes one): the codeword that runs
// past the end counts as failed, offers nothing, and is never read beyond
// the input (the buffer is exactly encoded_len bytes, the sanitizer watches).
TEST(CodecList, CodewordBeyondAShortInputIsNotRead) {
  std::mt19937_64 rng(codec_test::test_seed());
  const BchCode* c = code(7);
  const uint64_t k = bch_data_bytes(c), len = 3 * k;
  Bytes data = codec_test::random_bytes(rng, len);
  Bytes full = codec_test::frame_reference(data, c);
  auto words = codec_test::words_of(len, c);
  Bytes area(16 * len);
  {
    Bytes enc(full.begin(), full.end() - 5);
    EXPECT_EQ(bch_list_decode(enc.data(), enc.size(), len, c, area.data(), 16), 0);
  }
  // With the middle codeword damaged too, its candidates come with the last
  // range zero.
  int n = 0;
  for (int attempt = 0; attempt < 500 && n == 0; ++attempt) {
    Bytes enc(full.begin(), full.end() - 5);
    if (!codec_test::damage_beyond_repair(rng, enc, words[1], c, c->t + 1)) continue;
    n = bch_list_decode(enc.data(), enc.size(), len, c, area.data(), 16);
    ASSERT_GE(n, 0);
  }
  ASSERT_GT(n, 0);
  for (int i = 0; i < n; ++i) {
    const uint8_t* slot = area.data() + i * len;
    EXPECT_EQ(Bytes(slot, slot + k), Bytes(data.begin(), data.begin() + k));
    EXPECT_EQ(Bytes(slot + 2 * k, slot + 3 * k), Bytes(k, 0));
  }
}

// Random bytes of random lengths, framed or not: decoding and list decoding
// stay inside the input (exactly sized, the sanitizer watches), results stay
// in their ranges, and the fast decoding path agrees with the reference.
TEST(CodecList, GarbageInputStaysInBounds) {
  const uint64_t seed = codec_test::test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  constexpr int IDS[] = {1, 2, 4, 7, 11};
  for (int trial = 0; trial < 300; ++trial) {
    const BchCode* c = code(IDS[rng() % 5]);
    const uint64_t len = rng() % (3 * bch_data_bytes(c) + 2);
    const int64_t delta = static_cast<int64_t>(rng() % 7) - 3;
    const uint64_t size = bch_encoded_size(len, c);
    const uint64_t enc_len = delta < 0 && size < uint64_t(-delta) ? 0 : size + delta;
    Bytes enc = codec_test::random_bytes(rng, enc_len);
    SCOPED_TRACE(testing::Message()
                 << "id " << c->id << ", " << len << " bytes, encoded " << enc_len);
    Bytes a(len + 1), b(len + 1), area(16 * len + 1);
    int64_t ca = 0, cb = 0;
    static const uint8_t none = 0;
    const uint8_t* in = enc_len ? enc.data() : &none;
    int ra = detail::bch_decode_buffer_cpu(in, enc_len, len, c, a.data(), &ca);
    int rb = detail::bch_decode_buffer_reference(in, enc_len, len, c, b.data(), &cb);
    ASSERT_EQ(ra, rb);
    ASSERT_EQ(ca, cb);
    if (ra == 0) {
      ASSERT_EQ(a, b);
    }
    int n = bch_list_decode(in, enc_len, len, c, area.data(), 16);
    ASSERT_GE(n, -1);
    ASSERT_LE(n, 16);
  }
}

TEST(CodecList, EmptyBufferGivesAtMostOneEmptyCandidate) {
  const BchCode* c = code(11);
  Bytes enc(bch_parity_bytes(c), 0);
  codec_test::flip_bit(enc.data(), 5);
  codec_test::flip_bit(enc.data(), 40);
  uint8_t area[1] = {0x77};
  EXPECT_EQ(bch_list_decode(enc.data(), enc.size(), 0, c, area, 16), 1);
  EXPECT_EQ(area[0], 0x77);
}

}  // namespace
}  // namespace dunor
