// Every allocation of the encoder, the field cache and the decoders made to
// fail in turn: each operation reports the failure by its result, leaves its
// output untouched and holds nothing afterwards (the sanitizer build checks
// for leaks at exit).
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "bch/code.h"
#include "bch/core_internal.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/galois.h"
#include "reference/reference.h"
#include "testonly/testonly.h"

extern "C" void* __real_malloc(size_t size);
extern "C" void* __real_calloc(size_t count, size_t size);
extern "C" void* __wrap_malloc(size_t size);
extern "C" void* __wrap_calloc(size_t count, size_t size);

namespace {

// Allocations counted since arming; the one numbered fail_at (from 0) fails.
long g_seen = 0;
long g_fail_at = -1;

bool should_fail() {
  if (g_fail_at < 0) return false;
  return g_seen++ == g_fail_at;
}

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
  return should_fail() ? nullptr : __real_malloc(size);
}
extern "C" void* __wrap_calloc(size_t count, size_t size) {
  return should_fail() ? nullptr : __real_calloc(count, size);
}

namespace dunor {
namespace {

// Runs op with the k-th allocation failing, for k = 0, 1, ... until op makes
// fewer than k + 1 allocations; check(failed_one) judges each run. prepare
// runs before each, with nothing failing. Returns the number of allocations
// op makes when none fails.
int each_allocation_failing(
    const std::function<int()>& op, const std::function<void(int)>& check,
    const std::function<void()>& prepare = [] {}) {
  for (long k = 0;; ++k) {
    prepare();
    g_seen = 0;
    g_fail_at = k;
    int rc = op();
    long seen = g_seen;
    g_fail_at = -1;
    bool hit = seen > k;
    check(hit ? 1 : 0);
    if (rc == 0 && !hit) return int(k);
    if (!hit) ADD_FAILURE() << "op failed with no allocation refused: " << rc;
    if (k > 100) {
      ADD_FAILURE() << "no end to the allocations";
      return -1;
    }
  }
}

std::vector<uint8_t> codeword_of(const std::vector<uint8_t>& data, const BchCode* c) {
  std::vector<uint8_t> w(data.size() + bch_parity_bytes(c));
  EXPECT_EQ(bch_encode(data.data(), data.size(), c, w.data()), 0);
  return w;
}

TEST(BchCoreOutOfMemory, EncoderAndEncode) {
  const BchCode* c = bch_code_by_id(26);
  const std::vector<uint8_t> data(100, 0x42);
  const std::vector<uint8_t> want = codeword_of(data, c);
  std::vector<uint8_t> out;
  int allocations = each_allocation_failing(
      [&] {
        out.assign(want.size(), 0xEE);
        return reference::bch_encode(data.data(), data.size(), c, out.data());
      },
      [&](int failed) {
        if (failed) {
          EXPECT_EQ(out, std::vector<uint8_t>(want.size(), 0xEE));
        } else {
          EXPECT_EQ(out, want);
        }
      });
  EXPECT_EQ(allocations, 2);  // the record and its table, on every call
  BchEncoder* enc = nullptr;
  each_allocation_failing(
      [&] {
        enc = bch_encoder_new(c);
        return enc ? 0 : -1;
      },
      [&](int failed) {
        if (failed) {
          EXPECT_EQ(enc, nullptr);
        }
        bch_encoder_free(enc);
        enc = nullptr;
      });
}

// The field of a degree is published whole or not at all: a refused
// allocation gives null and leaves nothing behind, the next request builds
// it, and from then on every request returns the same record unchanged.
TEST(BchCoreOutOfMemory, FieldIsPublishedWholeOrNotAtAll) {
  const GaloisField* f = nullptr;
  int allocations = each_allocation_failing(
      [&] {
        f = gf_get_field(13);
        return f ? 0 : -1;
      },
      [&](int failed) {
        if (failed) {
          EXPECT_EQ(f, nullptr);
        } else {
          ASSERT_NE(f, nullptr);
          EXPECT_EQ(f->m, 13);
        }
      },
      detail::bch_shared_reset_for_tests);
  EXPECT_EQ(allocations, 4);  // record, exp, log, syndrome tables
  ASSERT_NE(f, nullptr);
  const uint32_t* exp = f->exp;
  EXPECT_EQ(each_allocation_failing([&] { return gf_get_field(13) == f ? 0 : -1; },
                                    [](int) {}),
            0);
  ASSERT_NE(gf_get_field(9), nullptr);
  EXPECT_EQ(gf_get_field(13), f);
  EXPECT_EQ(f->m, 13);
  EXPECT_EQ(f->exp, exp);
  EXPECT_EQ(f->exp[1], 2u);
  detail::bch_shared_reset_for_tests();
}

TEST(BchCoreOutOfMemory, DecodeAndLocate) {
  const BchCode* c = bch_code_by_id(11);
  std::vector<uint8_t> data(60);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  std::vector<uint8_t> word = codeword_of(data, c);
  word[3] ^= 0x10;
  word[40] ^= 0x01;
  std::vector<uint8_t> out;
  int corrected = -1;
  // From a cold start, so that the field is built inside the call too.
  int allocations = each_allocation_failing(
      [&] {
        out.assign(data.size(), 0xEE);
        return reference::bch_decode(word.data(), word.size(), data.size(), c, out.data(),
                                     &corrected);
      },
      [&](int failed) {
        if (failed) {
          EXPECT_EQ(out, std::vector<uint8_t>(data.size(), 0xEE));
        } else {
          EXPECT_EQ(out, data);
          EXPECT_EQ(corrected, 2);
        }
      },
      detail::bch_shared_reset_for_tests);
  // Encoder record and table; field record, exp, log, syndrome tables; work copy.
  EXPECT_EQ(allocations, 7);
  uint64_t pos[32];
  int found = 0;
  allocations = each_allocation_failing(
      [&] {
        found = reference::bch_locate_errors(word.data(), word.size(), data.size(), c, pos);
        return found == 2 ? 0 : found;
      },
      [&](int failed) {
        if (failed) {
          EXPECT_EQ(found, -1);
        }
      },
      detail::bch_shared_reset_for_tests);
  EXPECT_EQ(allocations, 6);
  detail::bch_shared_reset_for_tests();  // nothing left for the leak check
}

// The shared encoder and field: built on the first call, each of their
// allocations refused in turn fails that call with nothing published (the
// next call builds again), and once built no call allocates at all.
TEST(BchCoreOutOfMemory, SharedEncoderAndFieldAreBuiltOnceAndRetriedAfterARefusal) {
  const BchCode* c = bch_code_by_id(11);
  std::vector<uint8_t> data(60);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 5 + 1);
  const std::vector<uint8_t> want = codeword_of(data, c);
  std::vector<uint8_t> out;
  auto encode = [&] {
    out.assign(want.size(), 0xEE);
    return bch_encode(data.data(), data.size(), c, out.data());
  };
  auto judge_encode = [&](int failed) {
    EXPECT_EQ(out, failed ? std::vector<uint8_t>(want.size(), 0xEE) : want);
  };
  // The byte table (record and table), the shared record and its slices.
  EXPECT_EQ(each_allocation_failing(encode, judge_encode, detail::bch_shared_reset_for_tests), 4);
  EXPECT_EQ(each_allocation_failing(encode, judge_encode), 0);

  std::vector<uint8_t> word = want;
  word[2] ^= 0x40;
  word[61] ^= 0x02;
  int corrected = -1;
  std::vector<uint8_t> got;
  auto decode = [&] {
    got.assign(data.size(), 0xEE);
    return bch_decode(word.data(), word.size(), data.size(), c, got.data(), &corrected);
  };
  auto judge_decode = [&](int failed) {
    if (failed) {
      EXPECT_EQ(got, std::vector<uint8_t>(data.size(), 0xEE));
      EXPECT_EQ(corrected, 0);
    } else {
      EXPECT_EQ(got, data);
      EXPECT_EQ(corrected, 2);
    }
  };
  // The encoder's four, then the field record, exp, log and the syndrome tables; no work copy.
  EXPECT_EQ(each_allocation_failing(decode, judge_decode, detail::bch_shared_reset_for_tests), 8);
  EXPECT_EQ(each_allocation_failing(decode, judge_decode), 0);
  uint64_t pos[32];
  int found = 0;
  auto locate = [&] {
    found = bch_locate_errors(word.data(), word.size(), data.size(), c, pos);
    return found == 2 ? 0 : found;
  };
  auto judge_locate = [&](int failed) {
    if (failed) {
      EXPECT_EQ(found, -1);
    }
  };
  EXPECT_EQ(each_allocation_failing(locate, judge_locate, detail::bch_shared_reset_for_tests), 8);
  EXPECT_EQ(each_allocation_failing(locate, judge_locate), 0);
  detail::bch_shared_reset_for_tests();  // nothing left for the leak check
}

}  // namespace
}  // namespace dunor
