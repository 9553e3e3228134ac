// The dispatch rule with a back end that has every entry point: what is
// offered in each mode and at each threshold, that a job reported done is
// returned as the back end left it, and that a declined job leaves no trace.
#include <cstring>

#include <gtest/gtest.h>

#include "bch/backend.h"
#include "bch/batch.h"
#include "bch/codec.h"
#include "bch/backend_optional.h"
#include "bch/codec_internal.h"
#include "dispatch_helpers.h"
#include "test_backend.h"

namespace dunor {
namespace {

using dispatch_test::Bytes;
using dispatch_test::code;
namespace tb = test_backend;

constexpr uint64_t MiB = 1024 * 1024;

class Dispatch : public testing::Test {
 protected:
  void SetUp() override { tb::reset(); }
  void TearDown() override { tb::reset(); }
  // Mode by the setter, or a raw value the setter would refuse.
  static void mode(int32_t m) {
    if (m >= 0 && m <= 2)
      ASSERT_EQ(bch_set_backend_mode(static_cast<uint32_t>(m)), 0);
    else
      tb::force_mode(m);
  }
};

TEST_F(Dispatch, TheVariantHasEveryEntryPoint) {
  EXPECT_TRUE(tb::has_mode_query() && tb::has_available() && tb::has_batch());
  EXPECT_NE(&bch_get_backend_mode, nullptr);
  EXPECT_NE(&bch_backend_available, nullptr);
  EXPECT_NE(&bch_backend_encode_batch, nullptr);
  EXPECT_NE(&bch_backend_decode_batch, nullptr);
  // The null back end's queue unit links beside this back end.
  EXPECT_EQ(bch_backend_prepare_code(code(1)), -2);
  EXPECT_EQ(bch_backend_drain(), 0);
}

TEST_F(Dispatch, ModeSetterOfTheBackEnd) {
  EXPECT_EQ(bch_get_backend_mode(), BCH_MODE_AUTO);
  EXPECT_EQ(bch_set_backend_mode(1), 0);
  EXPECT_EQ(bch_set_backend_mode(3), -1);
  EXPECT_EQ(bch_get_backend_mode(), BCH_MODE_BACKEND);
}

struct OfferCase {
  int id;
  uint64_t size;
  int32_t mode;
  bool offered;
};

// Single buffers: the decoder sees a one-byte input, which the processor
// path rejects at once, so a job that is not offered costs nothing however
// large its data_len; an offered one is done by the back end.
TEST_F(Dispatch, SingleBufferThresholdsByStrengthAndMode) {
  // clang-format off
  const OfferCase cases[] = {
      {3, 16 * MiB - 1, 0, false},  {3, 16 * MiB, 0, true},    // t = 1
      {26, 16 * MiB - 1, 0, false}, {26, 16 * MiB, 0, true},   // t = 8
      {27, 8 * MiB - 1, 0, false},  {27, 8 * MiB, 0, true},    // t = 16
      {22, 4 * MiB - 1, 0, false},  {22, 4 * MiB, 0, true},    // t = 32
      {3, 1, 1, true},              {22, 100, 1, true},        // offered at any size
      {22, 16 * MiB, 2, false},     {3, 16 * MiB, 2, false},   // never offered
      {22, 4 * MiB - 1, 7, false},  {22, 4 * MiB, 7, true},    // unknown mode: as 0
      {27, 8 * MiB - 1, -1, false}, {27, 8 * MiB, -1, true},
  };
  // clang-format on
  static Bytes out(16 * MiB);
  const uint8_t junk = 0x3C;
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message()
                 << "id " << tc.id << ", " << tc.size << " bytes, mode " << tc.mode);
    tb::reset();
    tb::Script s;
    s.decode_answer = 0;
    tb::set_script(s);
    mode(tc.mode);
    out[0] = out[tc.size - 1] = 0;
    int32_t corrected = 99;
    int r = bch_decode_buffer(&junk, 1, tc.size, code(tc.id), out.data(), &corrected);
    EXPECT_EQ(tb::calls().decode, tc.offered ? 1 : 0);
    // Availability is asked exactly when the job would be offered.
    EXPECT_EQ(tb::calls().available, tc.offered ? 1 : 0);
    if (tc.offered) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(corrected, tb::DONE_CORRECTED);
      EXPECT_EQ(tb::calls().last_size, tc.size);
      EXPECT_EQ(tb::calls().last_code_id, tc.id);
      EXPECT_EQ(out[0], tb::DONE_BYTE);
      EXPECT_EQ(out[tc.size - 1], tb::DONE_BYTE);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(corrected, 0);
    }
  }
}

TEST_F(Dispatch, EncodeIsOfferedFromItsThresholdOn) {
  const BchCode* c = code(22);  // t = 32
  const uint64_t at = 4 * MiB;
  Bytes data = dispatch_test::pattern(at, 1);
  Bytes out(bch_encoded_size(at, c));
  tb::Script s;
  s.encode_answer = out.size();
  tb::set_script(s);
  // One byte below: the processor path, no call.
  uint64_t below = bch_encoded_size(at - 1, c);
  EXPECT_EQ(bch_encode_buffer(data.data(), at - 1, c, out.data()), below);
  EXPECT_EQ(tb::calls().encode, 0);
  EXPECT_EQ(tb::calls().available, 0);
  Bytes head = dispatch_test::encode_reference(Bytes(data.begin(), data.begin() + 463), c);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + head.size()), head);
  // At the threshold: offered, and the back end's bytes are the result.
  EXPECT_EQ(bch_encode_buffer(data.data(), at, c, out.data()), out.size());
  EXPECT_EQ(tb::calls().encode, 1);
  EXPECT_EQ(tb::calls().last_size, at);
  EXPECT_EQ(out, Bytes(out.size(), tb::DONE_BYTE));
}

TEST_F(Dispatch, EmptyBuffersAreNeverOffered) {
  ASSERT_EQ(bch_set_backend_mode(BCH_MODE_BACKEND), 0);
  tb::Script s;
  s.encode_answer = 5;
  s.decode_answer = 0;
  tb::set_script(s);
  const BchCode* c = code(7);
  Bytes enc(bch_parity_bytes(c), 0xFF);
  EXPECT_EQ(bch_encode_buffer(nullptr, 0, c, enc.data()), bch_parity_bytes(c));
  EXPECT_EQ(enc, Bytes(bch_parity_bytes(c), 0));
  int32_t corrected = 7;
  EXPECT_EQ(bch_decode_buffer(enc.data(), enc.size(), 0, c, nullptr, &corrected), 0);
  EXPECT_EQ(corrected, 0);
  EXPECT_EQ(tb::calls().encode + tb::calls().decode + tb::calls().available, 0);
}

TEST_F(Dispatch, UnavailableBackEndGetsNoJob) {
  ASSERT_EQ(bch_set_backend_mode(BCH_MODE_BACKEND), 0);
  tb::Script s;
  s.available = 0;
  s.encode_answer = 5;
  s.decode_answer = 0;
  s.batch_answer = 0;
  tb::set_script(s);
  const BchCode* c = code(7);
  Bytes data = dispatch_test::pattern(300, 2);
  Bytes enc(bch_encoded_size(300, c));
  EXPECT_EQ(bch_encode_buffer(data.data(), 300, c, enc.data()), enc.size());
  EXPECT_EQ(enc, dispatch_test::encode_reference(data, c));
  Bytes out(300);
  EXPECT_EQ(bch_decode_buffer(enc.data(), enc.size(), 300, c, out.data(), nullptr), 0);
  EXPECT_EQ(out, data);
  auto eb = dispatch_test::encode_batch_of({7, 22}, 0);
  EXPECT_EQ(bch_encode_batch(eb.jobs.data(), 2), 0);
  auto db = dispatch_test::decode_batch_of({7, 22}, 0, false);
  EXPECT_EQ(bch_decode_batch(db.jobs.data(), 2), 0);
  EXPECT_EQ(tb::calls().available, 4);
  EXPECT_EQ(tb::calls().encode + tb::calls().decode, 0);
  EXPECT_EQ(tb::calls().encode_batch + tb::calls().decode_batch, 0);
}

TEST_F(Dispatch, JobReportedDoneIsReturnedAsIs) {
  ASSERT_EQ(bch_set_backend_mode(BCH_MODE_BACKEND), 0);
  tb::Script s;
  s.encode_answer = 12345;  // not even the encoded size: still the result
  s.decode_answer = 0;
  tb::set_script(s);
  const BchCode* c = code(11);
  Bytes data = dispatch_test::pattern(500, 3);
  Bytes enc(bch_encoded_size(500, c));
  EXPECT_EQ(bch_encode_buffer(data.data(), 500, c, enc.data()), 12345u);
  EXPECT_EQ(enc, Bytes(enc.size(), tb::DONE_BYTE));
  // The input is garbage to the processor, but the back end said done.
  Bytes out(500);
  int32_t corrected = 0;
  EXPECT_EQ(bch_decode_buffer(enc.data(), enc.size(), 500, c, out.data(), &corrected), 0);
  EXPECT_EQ(corrected, tb::DONE_CORRECTED);
  EXPECT_EQ(out, Bytes(500, tb::DONE_BYTE));
  EXPECT_EQ(tb::calls().encode, 1);
  EXPECT_EQ(tb::calls().decode, 1);
}

// The back end litters the output and *corrected, then declines: the
// results must be exactly those of a run that never offered the job.
TEST_F(Dispatch, DeclinedJobLeavesNoTrace) {
  const BchCode* c = code(7);
  Bytes data = dispatch_test::pattern(400, 4);
  Bytes clean = dispatch_test::encode_reference(data, c);
  Bytes fixable = clean, broken = clean;
  dispatch_test::flip(fixable, 5);
  dispatch_test::flip(fixable, 700);
  for (int e = 0; e < 12; ++e) dispatch_test::flip(broken, 600 + 9 * e);  // the second codeword
  for (int answer : {-2, -1, 1, 7}) {
    SCOPED_TRACE(testing::Message() << "decline answer " << answer);
    for (const Bytes* in : {&fixable, &broken}) {
      tb::reset();
      ASSERT_EQ(bch_set_backend_mode(BCH_MODE_CPU), 0);
      Bytes want(400, 0);
      int32_t want_corrected = -1;
      int want_r = bch_decode_buffer(in->data(), in->size(), 400, c, want.data(), &want_corrected);
      tb::Script s;
      s.decode_answer = answer;
      tb::set_script(s);
      ASSERT_EQ(bch_set_backend_mode(BCH_MODE_BACKEND), 0);
      Bytes got(400, 0);
      int32_t got_corrected = -1;
      int got_r = bch_decode_buffer(in->data(), in->size(), 400, c, got.data(), &got_corrected);
      EXPECT_EQ(tb::calls().decode, 1);
      EXPECT_EQ(got_r, want_r);
      EXPECT_EQ(got_corrected, want_corrected);
      if (want_r == 0) {
        EXPECT_EQ(got, want);
      }
    }
  }
  EXPECT_EQ(bch_decode_buffer(fixable.data(), fixable.size(), 400, c, data.data(), nullptr), 0);
  // Encoding: an answer of 0 is a decline.
  tb::reset();
  ASSERT_EQ(bch_set_backend_mode(BCH_MODE_BACKEND), 0);
  Bytes enc(clean.size());
  EXPECT_EQ(bch_encode_buffer(data.data(), data.size(), c, enc.data()), clean.size());
  EXPECT_EQ(tb::calls().encode, 1);
  EXPECT_EQ(enc, clean);
}

// Batches: the total of every job's data_len (the codeless filler job too)
// against half the single-buffer thresholds, for the largest t among the
// jobs that have a code.
TEST_F(Dispatch, BatchThresholdsByLargestStrengthAndMode) {
  const struct {
    std::vector<int> ids;
    uint64_t total;
    int32_t mode;
    bool offered;
  } cases[] = {
      // clang-format off
      {{22}, 2 * MiB - 1, 0, false}, {{22}, 2 * MiB, 0, true},     // t = 32
      {{27}, 4 * MiB - 1, 0, false}, {{27}, 4 * MiB, 0, true},     // t = 16
      {{3}, 8 * MiB - 1, 0, false},  {{3}, 8 * MiB, 0, true},      // t = 1
      {{3, 22}, 2 * MiB, 0, true},   {{3, 7}, 2 * MiB, 0, false},  // largest t decides
      {{3}, 0, 1, true},             {{22}, 8 * MiB, 2, false},    // modes 1 and 2
      {{22}, 2 * MiB - 1, 9, false}, {{22}, 2 * MiB, 9, true},     // unknown mode: as 0
      // clang-format on
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.ids.size() << " jobs, first id " << tc.ids[0]
                                    << ", total " << tc.total << ", mode " << tc.mode);
    for (bool decode : {false, true}) {
      tb::reset();
      tb::Script s;
      s.batch_answer = 0;
      tb::set_script(s);
      mode(tc.mode);
      uint64_t real = 0;
      for (size_t i = 0; i < tc.ids.size(); ++i) real += 100 + 37 * i;
      uint64_t filler = tc.total > real ? tc.total - real : 0;
      int r;
      int32_t count;
      if (decode) {
        auto b = dispatch_test::decode_batch_of(tc.ids, filler, false);
        count = static_cast<int32_t>(b.jobs.size());
        r = bch_decode_batch(b.jobs.data(), count);
        EXPECT_EQ(tb::calls().decode_batch, tc.offered ? 1 : 0);
        if (tc.offered) {
          EXPECT_EQ(b.jobs[0].status, tb::DONE_STATUS);
        }
      } else {
        auto b = dispatch_test::encode_batch_of(tc.ids, filler);
        count = static_cast<int32_t>(b.jobs.size());
        r = bch_encode_batch(b.jobs.data(), count);
        EXPECT_EQ(tb::calls().encode_batch, tc.offered ? 1 : 0);
        if (tc.offered) {
          EXPECT_EQ(b.jobs[0].out_len, tb::DONE_OUT_LEN);
        }
      }
      EXPECT_EQ(tb::calls().available, tc.offered ? 1 : 0);
      if (tc.offered) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(tb::calls().last_count, count);
      } else {
        EXPECT_EQ(r, filler ? 1 : 0);  // only the codeless filler fails
      }
    }
  }
}

// Two codeless jobs of 2^63 bytes each: their sum wraps to 0 in 64 bits,
// but the batch is larger than any threshold and is offered.
TEST_F(Dispatch, BatchTotalDoesNotWrap) {
  tb::Script s;
  s.batch_answer = 0;
  tb::set_script(s);
  auto b = dispatch_test::encode_batch_of({22}, 0);
  const uint64_t half = uint64_t{1} << 63;
  uint8_t sink[16];
  b.jobs.push_back({nullptr, half, nullptr, sink, sizeof sink, 0, 0, 0});
  b.jobs.push_back({nullptr, half, nullptr, sink, sizeof sink, 0, 0, 0});
  EXPECT_EQ(bch_encode_batch(b.jobs.data(), 3), 0);
  EXPECT_EQ(tb::calls().encode_batch, 1);
}

TEST_F(Dispatch, BatchAnswersZeroAndOneAreTheResultOthersAreDeclines) {
  ASSERT_EQ(bch_set_backend_mode(BCH_MODE_CPU), 0);
  auto want_e = dispatch_test::encode_batch_of({7, 22, 1}, 0);
  want_e.jobs[1].out_capacity -= 1;  // one job fails
  ASSERT_EQ(bch_encode_batch(want_e.jobs.data(), 3), 1);
  auto want_d = dispatch_test::decode_batch_of({7, 11, 1}, 0, true);
  int want_dr = bch_decode_batch(want_d.jobs.data(), 3);
  ASSERT_EQ(bch_set_backend_mode(BCH_MODE_BACKEND), 0);
  for (int answer : {0, 1, -2, -1, 2, 100}) {
    SCOPED_TRACE(testing::Message() << "batch answer " << answer);
    const bool done = answer == 0 || answer == 1;
    tb::Script s;
    s.batch_answer = answer;
    tb::set_script(s);
    auto e = dispatch_test::encode_batch_of({7, 22, 1}, 0);
    e.jobs[1].out_capacity -= 1;
    auto d = dispatch_test::decode_batch_of({7, 11, 1}, 0, true);
    EXPECT_EQ(bch_encode_batch(e.jobs.data(), 3), done ? answer : 1);
    EXPECT_EQ(bch_decode_batch(d.jobs.data(), 3), done ? answer : want_dr);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << "job " << i);
      if (done) {
        EXPECT_EQ(e.jobs[i].out_len, tb::DONE_OUT_LEN);
        EXPECT_EQ(e.jobs[i].status, tb::DONE_STATUS);
        EXPECT_EQ(d.jobs[i].corrected, tb::DONE_CORRECTED);
        EXPECT_EQ(d.out[i], Bytes(d.out[i].size(), tb::DONE_BYTE));
        continue;
      }
      EXPECT_EQ(e.jobs[i].out_len, want_e.jobs[i].out_len);
      EXPECT_EQ(e.jobs[i].status, want_e.jobs[i].status);
      EXPECT_EQ(e.jobs[i].corrected, 0);
      if (want_e.jobs[i].status == 0) {
        EXPECT_EQ(e.out[i], want_e.out[i]);
      }
      EXPECT_EQ(d.jobs[i].out_len, want_d.jobs[i].out_len);
      EXPECT_EQ(d.jobs[i].status, want_d.jobs[i].status);
      EXPECT_EQ(d.jobs[i].corrected, want_d.jobs[i].corrected);
      if (want_d.jobs[i].status == 0) {
        EXPECT_EQ(d.out[i], want_d.out[i]);
      }
    }
  }
  EXPECT_EQ(want_e.jobs[1].status, -1);
  EXPECT_EQ(want_d.jobs[0].corrected, 1);
}

}  // namespace
}  // namespace dunor
