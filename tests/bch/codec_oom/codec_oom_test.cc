// Every allocation the codec drivers make, their own and the core's, made to
// fail in turn: a buffer operation then reports failure (never the encoded
// size, never success), a batch fails only the job that met it, and list
// decoding gives -1 or fewer candidates, never a wrong one. The sanitizer
// build checks that nothing is left allocated.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "bch/batch.h"
#include "bch/codec.h"
#include "bch/core_internal.h"
#include "bch/list_decode.h"
#include "codec_helpers.h"
#include "testonly/testonly.h"

extern "C" void* __real_malloc(size_t size);
extern "C" void* __real_calloc(size_t count, size_t size);
extern "C" void* __wrap_malloc(size_t size);
extern "C" void* __wrap_calloc(size_t count, size_t size);

namespace {

long seen = 0;
long fail_at = -1;  // index of the allocation to refuse, -1 for none

bool refuse() {
  return fail_at >= 0 && seen++ == fail_at;
}

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
  return refuse() ? nullptr : __real_malloc(size);
}
extern "C" void* __wrap_calloc(size_t count, size_t size) {
  return refuse() ? nullptr : __real_calloc(count, size);
}

namespace dunor {
namespace {

using codec_test::Bytes;

const BchCode* code(int id) {
  return bch_code_by_id(static_cast<uint16_t>(id));
}

// Runs op with allocation k refused, for k = 0, 1, ... until op gets through
// without meeting the refusal; check(refused) judges each run. Returns how
// many allocations op makes.
long each_allocation_failing(const std::function<void()>& op,
                             const std::function<void(bool)>& check) {
  for (long k = 0; k < 1000; ++k) {
    seen = 0;
    fail_at = k;
    op();
    bool refused = seen > k;
    fail_at = -1;
    SCOPED_TRACE(testing::Message() << "allocation " << k << " refused");
    check(refused);
    if (!refused) return k;
  }
  ADD_FAILURE() << "no end to the allocations";
  return -1;
}

TEST(CodecOutOfMemory, EncodeBufferNeverReturnsTheSizeAfterARefusal) {
  std::mt19937_64 rng(codec_test::test_seed());
  for (uint64_t len : {uint64_t{0}, uint64_t{2500}}) {
    const BchCode* c = code(26);
    Bytes data = codec_test::random_bytes(rng, len);
    const Bytes want = codec_test::frame_reference(data, c);
    Bytes out;
    uint64_t r = 0;
    long n = each_allocation_failing(
        [&] {
          out.assign(want.size(), 0xEE);
          // The core's shared encoder built anew each time, so that its
          // allocations are met too.
          detail::bch_shared_reset_for_tests();
          r = bch_encode_buffer(len ? data.data() : nullptr, len, c, out.data());
        },
        [&](bool refused) {
          if (refused) {
            EXPECT_NE(r, want.size());
          } else {
            EXPECT_EQ(r, want.size());
            EXPECT_EQ(out, want);
          }
        });
    EXPECT_EQ(n, 4);  // the shared encoder: the byte table (record, rows), record, slices
  }
}

TEST(CodecOutOfMemory, DecodeBufferFailsAndKeepsCorrectedZero) {
  std::mt19937_64 rng(codec_test::test_seed());
  const BchCode* c = code(7);
  Bytes data = codec_test::random_bytes(rng, 200);
  Bytes enc = codec_test::frame_reference(data, c);
  auto words = codec_test::words_of(200, c);
  codec_test::flip_random(rng, enc.data() + words[1].encoded_offset, words[1].data_len, c, 3);
  Bytes out;
  int r = 0;
  int32_t corrected = 0;
  long n = each_allocation_failing(
      [&] {
        out.assign(200, 0);
        corrected = 99;
        detail::bch_shared_reset_for_tests();
        r = bch_decode_buffer(enc.data(), enc.size(), 200, c, out.data(), &corrected);
      },
      [&](bool refused) {
        EXPECT_EQ(r, refused ? -1 : 0);
        EXPECT_EQ(corrected, refused ? 0 : 3);
        if (!refused) {
          EXPECT_EQ(out, data);
        }
      });
  EXPECT_EQ(n, 8);  // the shared encoder (4), the field the damaged codeword needs (4)
}

TEST(CodecOutOfMemory, BatchFailsOnlyTheJobThatMetTheRefusal) {
  std::mt19937_64 rng(codec_test::test_seed());
  const BchCode* c = code(11);
  Bytes a = codec_test::random_bytes(rng, 300), b = codec_test::random_bytes(rng, 50);
  const Bytes ea = codec_test::frame_reference(a, c), eb = codec_test::frame_reference(b, c);
  Bytes oa, ob;
  std::vector<BchEncodeJob> jobs;
  int r = 0;
  each_allocation_failing(
      [&] {
        oa.assign(ea.size(), 0);
        ob.assign(eb.size(), 0);
        jobs = {{a.data(), a.size(), c, oa.data(), oa.size(), 0, 0, 0},
                {b.data(), b.size(), c, ob.data(), ob.size(), 0, 0, 0}};
        r = bch_encode_batch(jobs.data(), 2);
      },
      [&](bool refused) {
        EXPECT_EQ(r, refused ? 1 : 0);
        int failed = (jobs[0].status == -1) + (jobs[1].status == -1);
        EXPECT_EQ(failed, refused ? 1 : 0);
        EXPECT_EQ(
            jobs[0].status == 0 ? oa == ea && jobs[0].out_len == ea.size() : jobs[0].out_len == 0,
            true);
        EXPECT_EQ(
            jobs[1].status == 0 ? ob == eb && jobs[1].out_len == eb.size() : jobs[1].out_len == 0,
            true);
      });
  Bytes da(a.size()), db(b.size());
  std::vector<BchDecodeJob> djobs;
  Bytes bad = ea;
  codec_test::flip_bit(bad.data(), 9);
  each_allocation_failing(
      [&] {
        djobs = {{bad.data(), bad.size(), a.size(), c, da.data(), da.size(), 0, 0, 0},
                 {eb.data(), eb.size(), b.size(), c, db.data(), db.size(), 0, 0, 0}};
        r = bch_decode_batch(djobs.data(), 2);
      },
      [&](bool refused) {
        EXPECT_EQ(r, refused ? 1 : 0);
        int failed = (djobs[0].status == -1) + (djobs[1].status == -1);
        EXPECT_EQ(failed, refused ? 1 : 0);
        if (djobs[0].status == 0) {
          EXPECT_EQ(da, a);
          EXPECT_EQ(djobs[0].corrected, 1);
        } else {
          EXPECT_EQ(djobs[0].corrected, 0);
          EXPECT_EQ(djobs[0].out_len, 0u);
        }
      });
}

// A word whose full-memory list is short: under any refusal the list is -1
// or a subset of it.
TEST(CodecOutOfMemory, ListDecodingGivesFewerCandidatesNeverWrongOnes) {
  std::mt19937_64 rng(codec_test::test_seed());
  const BchCode* c = code(2);  // t = 2
  const uint64_t k = bch_data_bytes(c);
  Bytes data = codec_test::random_bytes(rng, 3 * k);
  const Bytes clean = codec_test::frame_reference(data, c);
  auto words = codec_test::words_of(data.size(), c);
  Bytes enc;
  auto run = [&](Bytes* area) {
    area->assign(16 * data.size(), 0);
    return bch_list_decode(enc.data(), enc.size(), data.size(), c, area->data(), 16);
  };
  // Damage the middle codeword until its list holds a few candidates.
  Bytes full_area;
  int full = 0;
  for (int attempt = 0; attempt < 1000 && (full < 2 || full >= 16); ++attempt) {
    enc = clean;
    codec_test::flip_random(rng, enc.data() + words[1].encoded_offset, k, c, 3);
    full = run(&full_area);
  }
  ASSERT_GE(full, 2);
  ASSERT_LT(full, 16);
  codec_test::ByteSet allowed;
  for (int i = 0; i < full; ++i)
    allowed.emplace(full_area.begin() + i * data.size(), full_area.begin() + (i + 1) * data.size());
  Bytes area;
  int n = 0;
  each_allocation_failing([&] { n = run(&area); },
                          [&](bool refused) {
                            if (!refused) {
                              EXPECT_EQ(n, full);
                              EXPECT_EQ(area, full_area);
                              return;
                            }
                            ASSERT_GE(n, -1);
                            for (int i = 0; i < n; ++i)
                              EXPECT_EQ(allowed.count(Bytes(area.begin() + i * data.size(),
                                                            area.begin() + (i + 1) * data.size())),
                                        1u);
                          });
}

}  // namespace
}  // namespace dunor
