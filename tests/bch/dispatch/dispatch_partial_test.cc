// A back end without the mode query and the batch entry points: the drivers
// take mode 0 (thresholds apply) and keep batches on the processor path.
#include <gtest/gtest.h>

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

TEST(DispatchPartial, OptionalEntryPointsAreAbsent) {
  EXPECT_FALSE(tb::has_mode_query());
  EXPECT_FALSE(tb::has_batch());
  EXPECT_EQ(&bch_get_backend_mode, nullptr);
  EXPECT_NE(&bch_backend_available, nullptr);
  EXPECT_EQ(&bch_backend_encode_batch, nullptr);
  EXPECT_EQ(&bch_backend_decode_batch, nullptr);
}

TEST(DispatchPartial, AbsentModeQueryCountsAsModeZero) {
  tb::reset();
  tb::Script s;
  s.decode_answer = 0;
  tb::set_script(s);
  static Bytes out(4 * MiB);
  const uint8_t junk = 0;
  int32_t corrected = 0;
  EXPECT_EQ(bch_decode_buffer(&junk, 1, 4 * MiB - 1, code(22), out.data(), &corrected), -1);
  EXPECT_EQ(tb::calls().decode, 0);
  EXPECT_EQ(tb::calls().available, 0);
  EXPECT_EQ(bch_decode_buffer(&junk, 1, 4 * MiB, code(22), out.data(), &corrected), 0);
  EXPECT_EQ(tb::calls().decode, 1);
  EXPECT_EQ(tb::calls().available, 1);
  EXPECT_EQ(corrected, tb::DONE_CORRECTED);
  // A small job stays on the processor path.
  Bytes data = dispatch_test::pattern(300, 1);
  Bytes enc(bch_encoded_size(300, code(7)));
  EXPECT_EQ(bch_encode_buffer(data.data(), 300, code(7), enc.data()), enc.size());
  EXPECT_EQ(enc, dispatch_test::encode_reference(data, code(7)));
  EXPECT_EQ(tb::calls().encode, 0);
}

TEST(DispatchPartial, BatchesWithoutBatchEntryPointsStayOnTheProcessor) {
  tb::reset();
  // Totals far above every batch threshold.
  auto e = dispatch_test::encode_batch_of({22, 7}, 64 * MiB);
  EXPECT_EQ(bch_encode_batch(e.jobs.data(), 3), 1);
  EXPECT_EQ(e.jobs[0].status, 0);
  EXPECT_EQ(e.out[0], dispatch_test::encode_reference(e.data[0], code(22)));
  EXPECT_EQ(e.jobs[2].status, -1);
  auto d = dispatch_test::decode_batch_of({22, 7}, 64 * MiB, false);
  EXPECT_EQ(bch_decode_batch(d.jobs.data(), 3), 1);
  EXPECT_EQ(d.jobs[0].status, 0);
  EXPECT_EQ(d.jobs[0].corrected, 1);
  EXPECT_EQ(d.out[1], d.data[1]);
  EXPECT_EQ(tb::calls().available, 0);  // no job entry point: nothing to ask about
}

}  // namespace
}  // namespace dunor
