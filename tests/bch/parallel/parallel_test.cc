// The parallel back end against the processor path: the same bytes, counts
// and statuses for buffers cut into pieces on several threads, the dispatch
// rule seen through its counters, batches with failing and overlapping
// jobs, and the pool's life from a lazy start to a clean exit.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "bch/backend.h"
#include "bch/batch.h"
#include "bch/codec.h"
#include "bch/codec_internal.h"
#include "bch/parallel/backend_parallel.h"
#include "codec_helpers.h"
#include "common/reachable.h"
#include "parallel_helpers.h"

namespace dunor {
namespace {

using codec_test::Bytes;
constexpr uint64_t MiB = 1024 * 1024;

const BchCode* code(int id) {
  return bch_code_by_id(static_cast<uint16_t>(id));
}

BchBackendStats stats() {
  BchBackendStats s;
  bch_backend_get_stats(&s);
  return s;
}

class Parallel : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(bch_set_backend_mode(BCH_MODE_AUTO), 0); }
  void TearDown() override {
    bch_set_backend_mode(BCH_MODE_AUTO);
    bch_parallel_set_threads(0);
    bch_parallel_set_run_bytes(0);
  }
};

// The processor path's decoding of a whole buffer.
struct CpuDecode {
  int result;
  int64_t corrected;
  Bytes out;
};
CpuDecode cpu_decode(const Bytes& enc, uint64_t len, const BchCode* c) {
  CpuDecode d{0, 0, Bytes(len, 0x5A)};
  d.result =
      detail::bch_decode_buffer_cpu(enc.data(), enc.size(), len, c, d.out.data(), &d.corrected);
  return d;
}

// Codes over the whole table: every field degree band, t from 1 to 32,
// parity that ends inside a byte, and the long words of m = 16 to 22.
const int CODE_IDS[] = {1, 3, 7, 20, 22, 26, 27, 38, 40, 46, 60, 80, 82};

TEST_F(Parallel, PiecesGiveTheProcessorPathsBytesAndCounts) {
  const uint64_t seed = codec_test::test_seed();
  std::mt19937_64 rng(seed);
  bch_parallel_set_run_bytes(1);
  const int thread_counts[] = {2, 3, 8};
  for (size_t ci = 0; ci < std::size(CODE_IDS); ++ci) {
    const int threads = thread_counts[ci % 3];
    bch_parallel_set_threads(threads);
    {
      const int id = CODE_IDS[ci];
      const BchCode* c = code(id);
      ASSERT_NE(c, nullptr) << id;
      const uint64_t k = bch_data_bytes(c);
      std::vector<uint64_t> lens = {1, k - 1, k, k + 1, 5 * k + 3, 1 + rng() % (9 * k)};
      std::erase_if(lens, [](uint64_t l) { return l == 0 || l > MiB; });
      for (uint64_t len : lens) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << threads << " threads, id "
                                        << id << ", " << len << " bytes");
        Bytes data = codec_test::random_bytes(rng, len);
        const uint64_t size = bch_encoded_size(len, c);
        Bytes ref(size), enc(size, 0xEE);
        ASSERT_EQ(detail::bch_encode_buffer_cpu(data.data(), len, c, ref.data()), size);
        ASSERT_EQ(bch_backend_encode(data.data(), len, c, enc.data()), size);
        ASSERT_EQ(enc, ref);
        // Up to t errors in a few words, one of them at the limit (the
        // others clean: correcting a long word is the slow part), then one
        // word beyond repair.
        // Words of the large fields stay clean: correcting one costs a search
        // over millions of positions, and their pieces cut the same way.
        auto words = codec_test::words_of(len, c);
        const bool damage = c->m <= 15;
        const size_t first = rng() % words.size();
        for (size_t e = 0; damage && e < 3 && e < words.size(); ++e) {
          const auto& w = words[(first + e) % words.size()];
          codec_test::flip_random(rng, enc.data() + w.encoded_offset, w.data_len, c,
                                  e == 0 ? c->t : static_cast<int>(rng() % (c->t + 1)));
        }
        CpuDecode want = cpu_decode(enc, len, c);
        ASSERT_EQ(want.result, 0);
        Bytes out(len, 0x5A);
        int32_t corrected = -1;
        ASSERT_EQ(bch_backend_decode(enc.data(), size, len, c, out.data(), &corrected), 0);
        EXPECT_EQ(out, data);
        EXPECT_EQ(corrected, detail::bch_corrected_count(want.corrected));

        if (!damage) continue;
        // A full word of the perfect code (id 1) decodes whatever it holds.
        const size_t bad = rng() % words.size();
        Bytes good = enc;
        int tries = 0;
        while (!codec_test::damage_beyond_repair(rng, enc, words[bad], c, c->t + 3) && ++tries < 50)
          enc = good;
        if (tries == 50) continue;
        want = cpu_decode(enc, len, c);
        ASSERT_EQ(want.result, -1);
        EXPECT_NE(bch_backend_decode(enc.data(), size, len, c, out.data(), &corrected), 0);
        // Through the driver: declined, so the processor path reports the
        // word, and every word before it is in place.
        ASSERT_EQ(bch_set_backend_mode(BCH_MODE_BACKEND), 0);
        corrected = 99;
        EXPECT_EQ(bch_decode_buffer(enc.data(), size, len, c, out.data(), &corrected), -1);
        ASSERT_EQ(bch_set_backend_mode(BCH_MODE_AUTO), 0);
        EXPECT_EQ(corrected, 0);
        const uint64_t before = words[bad].data_offset;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + before, data.begin()));
      }
    }
  }
}

// Inputs the processor path rejects are declined untouched, and so are
// buffers whose output overlaps their input.
TEST_F(Parallel, DeclinesWhatThePieceCannotReproduce) {
  const BchCode* c = code(7);
  const uint64_t len = 3 * bch_data_bytes(c) + 1, size = bch_encoded_size(len, c);
  Bytes data = codec_test::random_bytes(*std::make_unique<std::mt19937_64>(7), len);
  Bytes enc = codec_test::frame_reference(data, c), before = enc;
  Bytes out(len);
  int32_t corrected = 5;
  const BchBackendStats s0 = stats();
  EXPECT_NE(bch_backend_decode(enc.data(), size - 1, len, c, out.data(), &corrected), 0);
  EXPECT_NE(bch_backend_decode(enc.data(), size + 1, len, c, out.data(), &corrected), 0);
  EXPECT_NE(bch_backend_decode(enc.data(), size, len, nullptr, out.data(), &corrected), 0);
  EXPECT_NE(bch_backend_decode(nullptr, size, len, c, out.data(), &corrected), 0);
  EXPECT_NE(bch_backend_decode(enc.data(), size, len, c, nullptr, &corrected), 0);
  // In place: the pieces would overwrite encoded bytes other pieces read.
  EXPECT_NE(bch_backend_decode(enc.data(), size, len, c, enc.data() + 1, &corrected), 0);
  EXPECT_EQ(enc, before);
  EXPECT_EQ(corrected, 5);
  EXPECT_EQ(bch_backend_encode(data.data(), len, nullptr, enc.data()), 0u);
  EXPECT_EQ(bch_backend_encode(data.data(), 0, c, enc.data()), 0u);
  Bytes both(size + len);
  memcpy(both.data(), data.data(), len);
  EXPECT_EQ(bch_backend_encode(both.data(), len, c, both.data() + len - 1), 0u);
  const BchBackendStats s1 = stats();
  EXPECT_EQ(s1.jobs_offered - s0.jobs_offered, 9u);
  EXPECT_EQ(s1.jobs_declined - s0.jobs_declined, 9u);
  EXPECT_EQ(s1.jobs_done, s0.jobs_done);
}

struct OfferCase {
  int id;
  uint64_t size;
  int32_t mode;
  bool batch;
  bool offered;
};

// The drivers' dispatch rule with this back end linked: a job is offered
// from its threshold on in mode 0, always in mode 1, never in mode 2. The
// jobs are cheap: a single buffer has a one-byte encoding (declined, then
// rejected by the processor path), a batch has a job without a code whose
// data_len makes up the total, beside one real job.
TEST_F(Parallel, DriversOfferJobsByModeAndThreshold) {
  // clang-format off
  const OfferCase cases[] = {
      {3, 16 * MiB - 1, 0, false, false}, {3, 16 * MiB, 0, false, true},
      {27, 8 * MiB - 1, 0, false, false}, {27, 8 * MiB, 0, false, true},
      {22, 4 * MiB - 1, 0, false, false}, {22, 4 * MiB, 0, false, true},
      {3, 1, 1, false, true},             {22, 16 * MiB, 2, false, false},
      {3, 8 * MiB - 1, 0, true, false},   {3, 8 * MiB, 0, true, true},
      {27, 4 * MiB - 1, 0, true, false},  {27, 4 * MiB, 0, true, true},
      {22, 2 * MiB - 1, 0, true, false},  {22, 2 * MiB, 0, true, true},
      {22, 1, 1, true, true},             {22, 2 * MiB, 2, true, false},
  };
  // clang-format on
  static Bytes out(16 * MiB);
  const uint8_t junk = 0x3C;
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "id " << tc.id << ", " << tc.size << " bytes, mode "
                                    << tc.mode << (tc.batch ? ", batch" : ""));
    ASSERT_EQ(bch_set_backend_mode(static_cast<uint32_t>(tc.mode)), 0);
    const BchBackendStats s0 = stats();
    if (!tc.batch) {
      int32_t corrected = 99;
      EXPECT_EQ(bch_decode_buffer(&junk, 1, tc.size, code(tc.id), out.data(), &corrected), -1);
      EXPECT_EQ(corrected, 0);
    } else {
      const BchCode* c = code(tc.id);
      Bytes data = codec_test::random_bytes(*std::make_unique<std::mt19937_64>(tc.size), 100);
      Bytes enc(bch_encoded_size(100, c)), filler_out(16);
      BchEncodeJob jobs[2] = {
          {data.data(), 100, c, enc.data(), enc.size(), 7, 7, 7},
          {nullptr, tc.size - 100, nullptr, filler_out.data(), 16, 7, 7, 7},
      };
      const int32_t n = tc.size > 1 ? 2 : 1;
      if (n == 1) jobs[0].data_len = 1;
      EXPECT_EQ(bch_encode_batch(jobs, n), n == 2 ? 1 : 0);
      EXPECT_EQ(jobs[0].status, 0);
      EXPECT_EQ(jobs[0].out_len, bch_encoded_size(jobs[0].data_len, c));
      Bytes want(enc.size());
      detail::bch_encode_buffer_cpu(data.data(), jobs[0].data_len, c, want.data());
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + jobs[0].out_len, enc.begin()));
      if (n == 2) {
        EXPECT_EQ(jobs[1].status, -1);
        EXPECT_EQ(jobs[1].out_len, 0u);
      }
    }
    const BchBackendStats s1 = stats();
    EXPECT_EQ(s1.jobs_offered > s0.jobs_offered, tc.offered);
  }
}

// A batch mixing codes, failing jobs and an empty buffer: the records, the
// result and every successful job's bytes are those of the processor path.
TEST_F(Parallel, BatchesMatchTheProcessorPathJobForJob) {
  const uint64_t seed = codec_test::test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  bch_parallel_set_threads(4);
  bch_parallel_set_run_bytes(1);
  const int ids[] = {1, 7, 22, 26, 40, 46};
  std::vector<Bytes> data, enc;
  for (int id : ids) {
    const uint64_t k = bch_data_bytes(code(id));
    data.push_back(codec_test::random_bytes(rng, std::min<uint64_t>(1 + rng() % (6 * k), MiB)));
    enc.push_back(codec_test::frame_reference(data.back(), code(id)));
    for (const auto& w : codec_test::words_of(data.back().size(), code(id)))
      codec_test::flip_random(rng, enc.back().data() + w.encoded_offset, w.data_len, code(id),
                              static_cast<int>(rng() % (code(id)->t + 1)));
  }
  // Job 2 beyond repair in its last word, job 3 one encoded byte short.
  {
    auto words = codec_test::words_of(data[2].size(), code(ids[2]));
    Bytes good = enc[2];
    while (!codec_test::damage_beyond_repair(rng, enc[2], words.back(), code(ids[2]), 40))
      enc[2] = good;
  }
  Bytes parity_only(bch_parity_bytes(code(7)), 0);
  auto make = [&](std::vector<Bytes>& outs) {
    std::vector<BchDecodeJob> jobs;
    outs.assign(std::size(ids) + 2, Bytes());
    for (size_t i = 0; i < std::size(ids); ++i) {
      outs[i].assign(data[i].size(), 0x11);
      jobs.push_back({enc[i].data(), enc[i].size() - (i == 3), data[i].size(), code(ids[i]),
                      outs[i].data(), outs[i].size(), 9, 9, 9});
    }
    outs[6].assign(1, 0x11);
    jobs.push_back(
        {parity_only.data(), parity_only.size(), 0, code(7), outs[6].data(), 1, 9, 9, 9});
    outs[7].assign(8, 0x11);
    jobs.push_back(
        {enc[0].data(), enc[0].size(), data[0].size(), nullptr, outs[7].data(), 8, 9, 9, 9});
    return jobs;
  };
  std::vector<Bytes> want_out, got_out;
  auto want = make(want_out), got = make(got_out);
  ASSERT_EQ(bch_set_backend_mode(BCH_MODE_CPU), 0);
  const int want_result = bch_decode_batch(want.data(), static_cast<int32_t>(want.size()));
  ASSERT_EQ(bch_set_backend_mode(BCH_MODE_BACKEND), 0);
  const BchBackendStats s0 = stats();
  EXPECT_EQ(bch_decode_batch(got.data(), static_cast<int32_t>(got.size())), want_result);
  EXPECT_EQ(want_result, 1);
  EXPECT_EQ(stats().jobs_done - s0.jobs_done, got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "job " << i);
    EXPECT_EQ(got[i].status, want[i].status);
    EXPECT_EQ(got[i].out_len, want[i].out_len);
    EXPECT_EQ(got[i].corrected, want[i].corrected);
    if (want[i].status == 0) {
      EXPECT_EQ(got_out[i], want_out[i]);
    }
  }
  EXPECT_EQ(want[2].status, -1);
  EXPECT_EQ(want[3].status, -1);
  EXPECT_EQ(want[7].status, -1);

  // Encoding the same data again, two jobs into one output area: the later
  // one wins on the processor path, so the back end declines.
  std::vector<BchEncodeJob> ej;
  std::vector<Bytes> eout;
  for (size_t i = 0; i < std::size(ids); ++i)
    eout.emplace_back(bch_encoded_size(data[i].size(), code(ids[i])), 0);
  for (size_t i = 0; i < std::size(ids); ++i)
    ej.push_back(
        {data[i].data(), data[i].size(), code(ids[i]), eout[i].data(), eout[i].size(), 3, 3, 3});
  EXPECT_EQ(bch_encode_batch(ej.data(), static_cast<int32_t>(ej.size())), 0);
  for (size_t i = 0; i < std::size(ids); ++i) {
    EXPECT_EQ(ej[i].out_len, eout[i].size());
    EXPECT_EQ(eout[i], codec_test::frame_reference(data[i], code(ids[i])));
  }
  const BchCode* c7 = code(7);
  Bytes a = codec_test::random_bytes(rng, 40), b = codec_test::random_bytes(rng, 2000);
  Bytes shared(bch_encoded_size(b.size(), c7));
  BchEncodeJob twice[2] = {{a.data(), a.size(), c7, shared.data(), shared.size(), 0, 0, 0},
                           {b.data(), b.size(), c7, shared.data(), shared.size(), 0, 0, 0}};
  const BchBackendStats s1 = stats();
  EXPECT_EQ(bch_encode_batch(twice, 2), 0);
  EXPECT_EQ(stats().jobs_declined - s1.jobs_declined, 2u);
  EXPECT_EQ(shared, codec_test::frame_reference(b, c7));
}

TEST_F(Parallel, PoolStartsLazilyStopsAndStartsAgain) {
  bch_parallel_set_threads(3);
  EXPECT_EQ(bch_parallel_threads(), 3);
  EXPECT_EQ(bch_backend_available(), 1);
  EXPECT_EQ(bch_backend_init(), 0);
  EXPECT_EQ(bch_backend_shutdown(), 0);
  const BchCode* c = code(22);
  bch_parallel_set_run_bytes(1);
  Bytes data = codec_test::random_bytes(*std::make_unique<std::mt19937_64>(3), 20000);
  Bytes out(bch_encoded_size(data.size(), c));
  EXPECT_EQ(bch_backend_encode(data.data(), data.size(), c, out.data()), out.size());
  EXPECT_EQ(out, codec_test::frame_reference(data, c));
  // One thread: no worker, so the back end is not available and the
  // drivers do not offer anything.
  bch_parallel_set_threads(1);
  EXPECT_EQ(bch_parallel_threads(), 1);
  EXPECT_EQ(bch_backend_available(), 0);
  EXPECT_EQ(bch_backend_init(), -1);
  ASSERT_EQ(bch_set_backend_mode(BCH_MODE_BACKEND), 0);
  const BchBackendStats s0 = stats();
  EXPECT_EQ(bch_encode_buffer(data.data(), data.size(), c, out.data()), out.size());
  EXPECT_EQ(stats().jobs_offered, s0.jobs_offered);
  EXPECT_EQ(out, codec_test::frame_reference(data, c));
}

TEST_F(Parallel, OneDeviceNamedAndCounted) {
  EXPECT_EQ(bch_backend_device_count(), 1);
  EXPECT_EQ(bch_backend_select_device(0), 0);
  EXPECT_EQ(bch_backend_select_device(1), -1);
  char name[32] = "xx";
  EXPECT_EQ(bch_backend_device_name(0, name, sizeof name), 0);
  EXPECT_STREQ(name, "processor cores");
  EXPECT_EQ(bch_backend_device_name(0, name, 5), 0);
  EXPECT_STREQ(name, "proc");
  EXPECT_EQ(bch_backend_device_name(1, name, sizeof name), -1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(bch_backend_device_name(0, nullptr, 0), 0);
  bch_backend_get_stats(nullptr);
}

// A program that returns from main with the pool running ends at once, with
// status 0 and nothing on standard error (a sanitized build would report a
// leak there).
TEST_F(Parallel, ProgramEndsCleanlyWithThePoolRunning) {
  auto r = parallel_test::run_shell(std::string("timeout 60 ") + DUNOR_PARALLEL_PROBE);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "ok\n");
  EXPECT_EQ(r.out.rfind("threads ", 0), 0u);
}

// A user who may not start another process or thread: the pool gets no
// worker, the back end declines, and the drivers give the same results.
// (No leak check there: it needs a thread of its own.) The process limit
// counts every process of the user, so the probe runs as a user of its own:
// a test that runs as nobody at the same time would make its exec fail.
TEST_F(Parallel, NoThreadAllowedStillGivesTheResults) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the probe as a user of its own";
  const std::string uid = std::to_string(20000 + getpid() % 30000);
  // That user may not reach the build tree: it runs a copy of the probe.
  const std::string probe = test::reachable_copy(DUNOR_PARALLEL_PROBE);
  auto r = parallel_test::run_shell(
      "ASAN_OPTIONS=detect_leaks=0 timeout 60 prlimit --nproc=1:1 setpriv --reuid=" + uid +
      " --regid=" + uid + " --clear-groups " + probe);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "threads 1\nok\n");
}

}  // namespace
}  // namespace dunor
