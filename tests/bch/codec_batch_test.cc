// Batches with the library's null back end: argument checks, every way a
// job can fail beside good jobs, and a batch large enough to be offered.
#include <cstring>

#include <gtest/gtest.h>

#include "bch/batch.h"
#include "bch/codec.h"
#include "bch/codec_internal.h"
#include "codec_helpers.h"

namespace dunor {
namespace {

using codec_test::Bytes;

const BchCode* code(int id) {
  return bch_code_by_id(static_cast<uint16_t>(id));
}

TEST(CodecBatch, ArgumentsOfTheWholeBatch) {
  BchEncodeJob ej{};
  BchDecodeJob dj{};
  ej.out_len = 77;
  dj.out_len = 77;
  EXPECT_EQ(bch_encode_batch(nullptr, 0), -1);
  EXPECT_EQ(bch_decode_batch(nullptr, 0), -1);
  EXPECT_EQ(bch_encode_batch(nullptr, 3), -1);
  EXPECT_EQ(bch_encode_batch(&ej, -1), -1);
  EXPECT_EQ(bch_decode_batch(&dj, -1), -1);
  EXPECT_EQ(bch_encode_batch(&ej, 0), 0);
  EXPECT_EQ(bch_decode_batch(&dj, 0), 0);
  EXPECT_EQ(ej.out_len, 77u);  // no record touched
  EXPECT_EQ(dj.out_len, 77u);
}

// Results of one encode job after the batch, and what its output area must
// hold: the buffer's encoding, or the untouched fill when the job failed.
struct EncodeCase {
  const char* name;
  int id;  // 0: null code
  uint64_t data_len;
  bool null_data;
  bool null_out;
  int64_t capacity_delta;  // out_capacity - encoded size
  bool ok;
};

TEST(CodecBatch, EncodeJobsFailAloneAndGoodJobsAreFramedAsBuffers) {
  std::mt19937_64 rng(codec_test::test_seed());
  const EncodeCase cases[] = {
      {"good, several codewords", 7, 200, false, false, 0, true},
      {"null code", 0, 50, false, false, 0, false},
      {"null data, length 0", 7, 0, true, false, 0, true},
      {"null data, length 1", 7, 1, true, false, 0, false},
      {"capacity one byte short", 22, 1000, false, false, -1, false},
      {"capacity one byte short, empty", 22, 0, false, false, -1, false},
      {"null out", 7, 10, false, true, 0, false},
      {"good, roomy output", 22, 1000, false, false, 5, true},
      {"good, one byte", 1, 1, false, false, 0, true},
  };
  constexpr size_t N = sizeof cases / sizeof cases[0];
  std::vector<Bytes> data(N), out(N);
  std::vector<BchEncodeJob> jobs(N);
  for (size_t i = 0; i < N; ++i) {
    const EncodeCase& tc = cases[i];
    const BchCode* c = tc.id ? code(tc.id) : nullptr;
    data[i] = codec_test::random_bytes(rng, tc.data_len);
    uint64_t size = bch_encoded_size(tc.data_len, c ? c : code(7));
    out[i].assign(size + 8, 0xA5);
    jobs[i] = BchEncodeJob{tc.null_data ? nullptr : data[i].data(),
                           tc.data_len,
                           c,
                           tc.null_out ? nullptr : out[i].data(),
                           static_cast<uint64_t>(static_cast<int64_t>(size) + tc.capacity_delta),
                           123,
                           45,
                           6};
  }
  ASSERT_EQ(bch_encode_batch(jobs.data(), static_cast<int32_t>(N)), 1);
  for (size_t i = 0; i < N; ++i) {
    const EncodeCase& tc = cases[i];
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(jobs[i].status, tc.ok ? 0 : -1);
    EXPECT_EQ(jobs[i].corrected, 0);
    if (tc.ok) {
      Bytes expect = codec_test::frame_reference(data[i], jobs[i].code);
      ASSERT_EQ(jobs[i].out_len, expect.size());
      EXPECT_EQ(Bytes(out[i].begin(), out[i].begin() + expect.size()), expect);
      EXPECT_EQ(Bytes(out[i].begin() + expect.size(), out[i].end()),
                Bytes(out[i].size() - expect.size(), 0xA5));
    } else {
      EXPECT_EQ(jobs[i].out_len, 0u);
      EXPECT_EQ(out[i], Bytes(out[i].size(), 0xA5));  // nothing written
    }
  }
  // The good jobs alone: result 0.
  std::vector<BchEncodeJob> good;
  for (size_t i = 0; i < N; ++i)
    if (cases[i].ok) good.push_back(jobs[i]);
  EXPECT_EQ(bch_encode_batch(good.data(), static_cast<int32_t>(good.size())), 0);
}

struct DecodeCase {
  const char* name;
  int id;  // 0: null code
  uint64_t data_len;
  int errors;         // per codeword; -1: one codeword beyond repair
  int64_t len_delta;  // encoded_len - encoded size
  int64_t capacity_delta;
  bool null_encoded;
  bool null_out;
  bool ok;
};

TEST(CodecBatch, DecodeJobsFailAloneAndGoodJobsCountTheirCorrections) {
  std::mt19937_64 rng(codec_test::test_seed());
  const DecodeCase cases[] = {
      {"good, two errors per codeword", 7, 300, 2, 0, 0, false, false, true},
      {"encoded one byte longer", 7, 300, 0, 1, 0, false, false, false},
      {"encoded one byte shorter", 7, 300, 0, -1, 0, false, false, false},
      {"a codeword beyond the strength", 11, 400, -1, 0, 0, false, false, false},
      {"empty, encoded_len pb", 11, 0, 1, 0, 0, false, false, true},
      {"empty, encoded_len pb + 1", 11, 0, 0, 1, 0, false, false, false},
      {"capacity one byte short", 2, 40, 1, 0, -1, false, false, false},
      {"null encoded", 2, 40, 0, 0, 0, true, false, false},
      {"null out", 2, 40, 0, 0, 0, false, true, false},
      {"null code", 0, 40, 0, 0, 0, false, false, false},
      {"good, t errors per codeword", 26, 2500, 8, 0, 0, false, false, true},
  };
  constexpr size_t N = sizeof cases / sizeof cases[0];
  std::vector<Bytes> data(N), enc(N), out(N);
  std::vector<int32_t> expect_corrected(N, 0);
  std::vector<BchDecodeJob> jobs(N);
  for (size_t i = 0; i < N; ++i) {
    const DecodeCase& tc = cases[i];
    const BchCode* c = tc.id ? code(tc.id) : nullptr;
    const BchCode* framing = c ? c : code(2);
    data[i] = codec_test::random_bytes(rng, tc.data_len);
    enc[i] = codec_test::frame_reference(data[i], framing);
    auto words = codec_test::words_of(tc.data_len, framing);
    if (words.empty()) words.push_back({0, 0, 0});
    if (tc.errors > 0) {
      for (const auto& w : words)
        codec_test::flip_random(rng, enc[i].data() + w.encoded_offset, w.data_len, framing,
                                tc.errors);
      expect_corrected[i] = tc.errors * static_cast<int32_t>(words.size());
    } else if (tc.errors < 0) {
      Bytes good = enc[i];
      while (!codec_test::damage_beyond_repair(rng, enc[i], words[1], framing, framing->t + 4))
        enc[i] = good;
    }
    uint64_t encoded_len = enc[i].size() + tc.len_delta;
    enc[i].resize(enc[i].size() + 1);  // the one-longer case reads a real byte
    out[i].assign(tc.data_len + 8, 0x5A);
    jobs[i] =
        BchDecodeJob{tc.null_encoded ? nullptr : enc[i].data(),
                     encoded_len,
                     tc.data_len,
                     c,
                     tc.null_out ? nullptr : out[i].data(),
                     static_cast<uint64_t>(static_cast<int64_t>(tc.data_len) + tc.capacity_delta),
                     321,
                     9,
                     9};
  }
  ASSERT_EQ(bch_decode_batch(jobs.data(), static_cast<int32_t>(N)), 1);
  for (size_t i = 0; i < N; ++i) {
    const DecodeCase& tc = cases[i];
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(jobs[i].status, tc.ok ? 0 : -1);
    EXPECT_EQ(jobs[i].out_len, tc.ok ? tc.data_len : 0);
    EXPECT_EQ(jobs[i].corrected, tc.ok ? expect_corrected[i] : 0);
    if (tc.ok) {
      EXPECT_EQ(Bytes(out[i].begin(), out[i].begin() + tc.data_len), data[i]);
    }
  }
}

// 15 * 2^60 bytes under id 1 (k 15, one parity byte) make 2^60 codewords and
// an encoded size of exactly 2^64, which wraps to 0 in 64-bit arithmetic: the
// capacity check must see a size that fits no output area, not 0.
TEST(CodecBatch, EncodedSizeBeyond64BitsFailsTheJobUntouched) {
  const BchCode* c = code(1);
  const uint64_t len = uint64_t{15} << 60;
  ASSERT_EQ(bch_encoded_size(len, c), 0u);  // the wrapped value
  uint8_t data[16] = {1, 2, 3};
  Bytes out(16, 0xA5);
  BchEncodeJob job{data, len, c, out.data(), 0, 0, 0, 0};
  EXPECT_EQ(bch_encode_batch(&job, 1), 1);
  EXPECT_EQ(job.status, -1);
  EXPECT_EQ(job.out_len, 0u);
  EXPECT_EQ(out, Bytes(16, 0xA5));
  BchDecodeJob djob{out.data(), 0, len, c, out.data(), UINT64_MAX, 0, 0, 0};
  EXPECT_EQ(bch_decode_batch(&djob, 1), 1);
  EXPECT_EQ(djob.status, -1);
  EXPECT_EQ(out, Bytes(16, 0xA5));
}

// With the null back end, a batch whose total reaches the batch threshold is
// offered in mode 0 and 1, declined, and done by the processor path exactly
// as a small batch. The big job has no code: it counts towards the total but
// fails without its data being read.
TEST(CodecBatch, BatchAtTheThresholdEndsOnTheProcessorPathWithTheSameResults) {
  std::mt19937_64 rng(codec_test::test_seed());
  const BchCode* c = code(28);  // t = 32: the lowest batch threshold
  Bytes a = codec_test::random_bytes(rng, 700), b = codec_test::random_bytes(rng, 3000);
  auto run = [&](bool with_big, uint32_t mode) {
    EXPECT_EQ(bch_set_backend_mode(mode), 0);
    std::vector<Bytes> outs(3, Bytes(4000, 0));
    std::vector<BchEncodeJob> jobs = {
        {a.data(), a.size(), c, outs[0].data(), outs[0].size(), 0, 0, 0},
        {b.data(), b.size(), c, outs[1].data(), outs[1].size(), 0, 0, 0},
    };
    if (with_big)
      jobs.push_back({nullptr, detail::bch_offer_threshold(32, true) - a.size() - b.size(), nullptr,
                      outs[2].data(), outs[2].size(), 0, 0, 0});
    int r = bch_encode_batch(jobs.data(), static_cast<int32_t>(jobs.size()));
    EXPECT_EQ(bch_set_backend_mode(BCH_MODE_AUTO), 0);
    return std::make_tuple(r, jobs[0].out_len, jobs[1].out_len, jobs[0].status, jobs[1].status,
                           outs[0], outs[1]);
  };
  auto small = run(false, BCH_MODE_CPU);
  EXPECT_EQ(std::get<0>(small), 0);
  EXPECT_EQ(std::get<1>(small), bch_encoded_size(700, c));
  for (uint32_t mode : {BCH_MODE_AUTO, BCH_MODE_BACKEND}) {
    auto big = run(true, mode);
    EXPECT_EQ(std::get<0>(big), 1);  // the codeless job failed
    EXPECT_EQ(std::get<1>(big), std::get<1>(small));
    EXPECT_EQ(std::get<2>(big), std::get<2>(small));
    EXPECT_EQ(std::get<3>(big), 0);
    EXPECT_EQ(std::get<4>(big), 0);
    EXPECT_EQ(std::get<5>(big), std::get<5>(small));
    EXPECT_EQ(std::get<6>(big), std::get<6>(small));
  }
}

}  // namespace
}  // namespace dunor
