// A back end with only the two job entry points: without the availability
// query nothing is ever offered, whatever the size.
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

// A function the back end does not define shows here as a null address, so its presence can be
// tested without calling it.
TEST(DispatchBare, OptionalEntryPointsAreAbsent) {
  EXPECT_FALSE(tb::has_mode_query() || tb::has_available() || tb::has_batch());
  EXPECT_EQ(&bch_get_backend_mode, nullptr);
  EXPECT_EQ(&bch_backend_available, nullptr);
  EXPECT_EQ(&bch_backend_encode_batch, nullptr);
  EXPECT_EQ(&bch_backend_decode_batch, nullptr);
}

TEST(DispatchBare, NothingIsOfferedWithoutTheAvailabilityQuery) {
  tb::reset();
  tb::Script s;
  // Both answers mean done: an offered encode would return 1 instead of the encoded size, an
  // offered decode 0.
  s.encode_answer = 1;
  s.decode_answer = 0;
  tb::set_script(s);
  static Bytes out(16 * MiB);
  const uint8_t junk = 0;
  int32_t corrected = 0;
  // 16 MiB reaches the automatic-mode threshold of each of these strengths (t = 1, 16 and 32). The
  // one-byte input cannot match that length, so the processor path refuses it at once with -1.
  for (int id : {3, 27, 22})
    EXPECT_EQ(bch_decode_buffer(&junk, 1, 16 * MiB, code(id), out.data(), &corrected), -1);
  Bytes data = dispatch_test::pattern(300, 1);
  Bytes enc(bch_encoded_size(300, code(7)));
  EXPECT_EQ(bch_encode_buffer(data.data(), 300, code(7), enc.data()), enc.size());
  EXPECT_EQ(enc, dispatch_test::encode_reference(data, code(7)));
  Bytes back(300);
  EXPECT_EQ(bch_decode_buffer(enc.data(), enc.size(), 300, code(7), back.data(), nullptr), 0);
  EXPECT_EQ(back, data);
  // The 64 MiB belong to a third, codeless job, whose failure alone makes the batch return 1.
  auto d = dispatch_test::decode_batch_of({22, 7}, 64 * MiB, false);
  EXPECT_EQ(bch_decode_batch(d.jobs.data(), 3), 1);
  EXPECT_EQ(d.out[0], d.data[0]);
  EXPECT_EQ(tb::calls().encode + tb::calls().decode, 0);
}

}  // namespace
}  // namespace dunor
