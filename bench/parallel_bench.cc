// The parallel back end on a 64 MiB buffer: encoding and clean decoding
// beside the single-core processor path and memcpy of the same buffer, all
// measured in the same run.
//
// Each benchmark times, round after round, memcpy of the data, the
// processor path on the calling thread alone, and the back end on all
// threads, and keeps each one's best round (wall time: the back end's work
// is spread over threads). Counters, in MB/s of data bytes: "cpu", "pool",
// "memcpy"; "speedup" = pool / cpu; "target" = the lower of 0.6 x threads
// and 0.5 x memcpy / cpu, as a speedup; "met" = 1 when speedup >= target.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "bch/backend.h"
#include "bch/codec_internal.h"
#include "bch/parallel/backend_parallel.h"

namespace dunor {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t SIZE = 64 * 1024 * 1024;
constexpr int ROUNDS = 5;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <typename F>
double best(F&& f) {
  double b = 1e30;
  for (int i = 0; i < ROUNDS; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = seconds(std::chrono::steady_clock::now() - t0);
    if (s < b) b = s;
  }
  return b;
}

void report(benchmark::State& state, double cpu, double pool, double copy) {
  const double mb = SIZE / 1e6;
  const int threads = bch_parallel_threads();
  const double speedup = cpu / pool;
  double target = 0.6 * threads;
  if (0.5 * cpu / copy < target) target = 0.5 * cpu / copy;
  state.counters["cpu"] = mb / cpu;
  state.counters["pool"] = mb / pool;
  state.counters["memcpy"] = mb / copy;
  state.counters["threads"] = threads;
  state.counters["speedup"] = speedup;
  state.counters["target"] = target;
  state.counters["met"] = speedup >= target ? 1 : 0;
}

struct Fixture {
  Bytes data, enc, out, copy;
  explicit Fixture(const BchCode* c)
      : data(SIZE), enc(bch_encoded_size(SIZE, c)), out(SIZE), copy(SIZE) {
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < SIZE; i += 8) {
      uint64_t v = rng();
      memcpy(&data[i], &v, 8);
    }
    detail::bch_encode_buffer_cpu(data.data(), SIZE, c, enc.data());
    memset(out.data(), 0, SIZE);
    memset(copy.data(), 0, SIZE);
  }
};

void BM_ParallelEncode(benchmark::State& state) {
  const BchCode* c = bch_code_by_id(static_cast<uint16_t>(state.range(0)));
  Fixture f(c);
  Bytes enc(f.enc.size());
  double cpu = 0, pool = 0, copy = 0;
  for (auto _ : state) {
    copy = best([&] { memcpy(f.copy.data(), f.data.data(), SIZE); });
    cpu = best([&] { detail::bch_encode_buffer_cpu(f.data.data(), SIZE, c, enc.data()); });
    pool = best([&] {
      if (bch_backend_encode(f.data.data(), SIZE, c, enc.data()) != enc.size())
        state.SkipWithError("the back end declined");
    });
  }
  if (enc != f.enc) state.SkipWithError("bytes differ from the processor path");
  report(state, cpu, pool, copy);
}

void BM_ParallelDecodeClean(benchmark::State& state) {
  const BchCode* c = bch_code_by_id(static_cast<uint16_t>(state.range(0)));
  Fixture f(c);
  double cpu = 0, pool = 0, copy = 0;
  for (auto _ : state) {
    copy = best([&] { memcpy(f.copy.data(), f.data.data(), SIZE); });
    cpu = best([&] {
      int64_t n = 0;
      detail::bch_decode_buffer_cpu(f.enc.data(), f.enc.size(), SIZE, c, f.out.data(), &n);
    });
    pool = best([&] {
      int32_t n = 0;
      if (bch_backend_decode(f.enc.data(), f.enc.size(), SIZE, c, f.out.data(), &n) != 0)
        state.SkipWithError("the back end declined");
    });
  }
  if (f.out != f.data) state.SkipWithError("bytes differ from the data");
  report(state, cpu, pool, copy);
}

// ids 26 (m 13, t 8), 40 (m 15, t 32), 46 (m 16, t 32), 80 (m 22, t 8).
BENCHMARK(BM_ParallelEncode)
    ->Arg(26)
    ->Arg(40)
    ->Arg(46)
    ->Arg(80)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelDecodeClean)
    ->Arg(26)
    ->Arg(40)
    ->Arg(46)
    ->Arg(80)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dunor

BENCHMARK_MAIN();
