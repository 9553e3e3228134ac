// The BCH core's fast paths measured against the straightforward forms in
// the same run, and against published one-core figures of a widely used
// BCH implementation (its largest field is m = 15) on the same code sizes.
// Full-length codewords (k data bytes), MB/s of data bytes.
//
// Times are the thread's CPU time. Each case reports:
//   MBps       our throughput
//   ref_MBps   the straightforward form on the same data (encode cases)
//   speedup    MBps / ref_MBps
//   anchor     the outside figure for the same m, t (0 where it has none)
//   x_anchor   MBps / anchor
//   x_encode   clean decoding over our own encoding (decode-clean cases)
//   x_avx2, x_fold128, x_fold256, portable_MBps
//              each parity form over the portable sliced loop (parity cases)
// Run with: build/bench/perf_bch_bench
#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bch/code.h"
#include "bch/core_internal.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bench_clock.h"
#include "bench_words.h"
#include "reference/reference.h"

namespace dunor {
namespace {

// One-core anchors: encode, decode clean, decode t errors, by (m, t).
struct Anchor {
  int m, t;
  double encode, clean, errors;
};
constexpr Anchor kAnchors[] = {
    {7, 1, 352, 344, 144}, {13, 8, 536, 540, 171}, {15, 8, 551, 552, 322}, {15, 32, 251, 251, 63}};

const Anchor* anchor_of(const BchCode* c, int t) {
  for (const Anchor& a : kAnchors)
    if (a.m == c->m && a.t == t) return &a;
  return nullptr;
}

// Kernel m = 15 figure of the same t, the target for m = 16 to 22.
double errors_target(const BchCode* c) {
  const Anchor* own = anchor_of(c, c->t);
  if (own) return own->errors;
  if (c->m > 15)
    for (const Anchor& a : kAnchors)
      if (a.m == 15 && a.t == c->t) return a.errors;
  return 0;
}

// Bytes per second of a and of b, timed in alternating rounds so that both
// meet the same load on a shared machine; each gets at least min_seconds.
template <typename OpA, typename OpB>
std::pair<double, double> paired_rates(size_t bytes, double min_seconds, OpA a, OpB b,
                                       bool time_b = true) {
  a();  // warm: caches built, pages touched
  b();
  // Clock reads cost a system call: many small words between two of them.
  const uint64_t batch = bytes >= 65536 ? 1 : 65536 / bytes;
  double ta = 0, tb = 0;
  uint64_t na = 0, nb = 0;
  while (ta < min_seconds || (time_b && tb < min_seconds)) {
    double t0 = thread_cpu_seconds();
    for (uint64_t i = 0; i < batch; ++i) a();
    double t1 = thread_cpu_seconds();
    for (uint64_t i = 0; i < batch; ++i) b();
    double t2 = thread_cpu_seconds();
    ta += t1 - t0;
    tb += t2 - t1;
    na += batch;
    nb += batch;
  }
  return {double(bytes) * double(na) / ta, double(bytes) * double(nb) / tb};
}

template <typename Op>
double rate(size_t bytes, double min_seconds, Op op) {
  return paired_rates(
             bytes, min_seconds, op, [] {}, false)
      .first;
}

void report(benchmark::State& state, double mbps, double anchor) {
  state.counters["MBps"] = mbps;
  state.counters["anchor"] = anchor;
  state.counters["x_anchor"] = anchor > 0 ? mbps / anchor : 0;
}

void BM_Encode(benchmark::State& state) {
  Word w = make_word(uint16_t(state.range(0)), 1);
  double ours = 0, ref = 0;
  for (auto _ : state) {
    std::tie(ours, ref) = paired_rates(
        w.data.size(), 0.3,
        [&] {
          bch_encode(w.data.data(), w.data.size(), w.code, w.codeword.data());
          benchmark::DoNotOptimize(w.codeword.data());
        },
        [&] {
          reference::bch_encode(w.data.data(), w.data.size(), w.code, w.codeword.data());
          benchmark::DoNotOptimize(w.codeword.data());
        });
  }
  const Anchor* a = anchor_of(w.code, w.code->t);
  report(state, ours / 1e6, a ? a->encode : 0);
  state.counters["ref_MBps"] = ref / 1e6;
  state.counters["speedup"] = ours / ref;
}

// The parity forms of this processor on the same full-length data, as
// ratios to the portable sliced loop: AVX2 slicing, carry-less folding by
// 128-bit and by 256-bit products (0 where the machine lacks the form).
void BM_ParityForms(benchmark::State& state) {
  Word w = make_word(uint16_t(state.range(0)), 1);
  const detail::BchSharedEncoder* enc = detail::bch_shared_encoder(w.code);
  uint64_t reg[detail::BCH_MAX_PARITY_WORDS];
  auto form_op = [&](int form) {
    return [&, form] {
      detail::bch_parity_words_form(enc, form, w.data.data(), w.data.size(), reg);
      benchmark::DoNotOptimize(reg);
    };
  };
  for (auto _ : state) {
    for (int form = 1; form <= 3; ++form) {
      const char* name[] = {"", "x_avx2", "x_fold128", "x_fold256"};
      if (!detail::bch_parity_words_form(enc, form, w.data.data(), w.data.size(), reg)) {
        state.counters[name[form]] = 0;
        continue;
      }
      auto [fast, portable] = paired_rates(w.data.size(), 0.2, form_op(form), form_op(0));
      state.counters[name[form]] = fast / portable;
      if (form == 1) state.counters["portable_MBps"] = portable / 1e6;
    }
  }
}

void BM_DecodeClean(benchmark::State& state) {
  Word w = make_word(uint16_t(state.range(0)), 2);
  std::vector<uint8_t> out(w.data.size());
  double ours = 0, enc = 0;
  std::vector<uint8_t> scratch(w.codeword.size());
  for (auto _ : state) {
    std::tie(ours, enc) = paired_rates(
        w.data.size(), 0.3,
        [&] {
          bch_decode(w.codeword.data(), w.codeword.size(), w.data.size(), w.code, out.data(),
                     nullptr);
          benchmark::DoNotOptimize(out.data());
        },
        [&] {
          bch_encode(w.data.data(), w.data.size(), w.code, scratch.data());
          benchmark::DoNotOptimize(scratch.data());
        });
  }
  const Anchor* a = anchor_of(w.code, w.code->t);
  report(state, ours / 1e6, a ? a->clean : 0);
  state.counters["x_encode"] = ours / enc;
}

// Words with t errors at random positions (a different pattern per word, a
// pool of 16 words).
void BM_DecodeErrors(benchmark::State& state) {
  Word w = make_word(uint16_t(state.range(0)), 3);
  std::mt19937_64 rng(4);
  uint64_t nbits = 8 * uint64_t(w.data.size()) + w.code->parity_bits;
  std::vector<std::vector<uint8_t>> pool(16, w.codeword);
  for (auto& word : pool) {
    std::set<uint64_t> picked;
    while (int(picked.size()) < w.code->t) picked.insert(rng() % nbits);
    for (uint64_t p : picked) word[p / 8] ^= uint8_t(0x80u >> (p % 8));
  }
  std::vector<uint8_t> out(w.data.size());
  size_t next = 0;
  int failures = 0;
  double ours = 0;
  for (auto _ : state) {
    ours = rate(w.data.size(), 0.5, [&] {
      int corrected = 0;
      const auto& word = pool[next++ % pool.size()];
      if (bch_decode(word.data(), word.size(), w.data.size(), w.code, out.data(), &corrected) !=
              0 ||
          corrected != w.code->t)
        ++failures;
      benchmark::DoNotOptimize(out.data());
    });
  }
  if (failures) state.SkipWithError("a word with t errors was not corrected");
  report(state, ours / 1e6, errors_target(w.code));
}

void codes(benchmark::internal::Benchmark* b) {
  for (int id : {1, 26, 38, 40, 46, 80, 82}) b->Arg(id);
  b->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Encode)->Apply(codes);
// One code per register width, 1 to 11 words.
void widths(benchmark::internal::Benchmark* b) {
  for (int id : {1, 26, 80, 27, 51, 22, 28, 40, 52, 64, 82}) b->Arg(id);
  b->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ParityForms)->Apply(widths);
BENCHMARK(BM_DecodeClean)->Apply(codes);
BENCHMARK(BM_DecodeErrors)->Apply(codes);

}  // namespace
}  // namespace dunor

BENCHMARK_MAIN();
