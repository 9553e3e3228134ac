// Codec driver benchmarks.
//
// Buffer encoding and decoding of 1 MiB under ids 26 (m 13, t 8), 46 (m 16,
// t 32) and 80 (m 22, t 8), clean and with t errors in every codeword, each
// beside the reference form (one bch_encode / bch_decode per codeword) in the
// same run; "ratio" is the driver's rate over the reference's. Clean
// decoding over encoding of the same buffer, paired, for seven codes. Then the time
// of one list decoding of a codeword that plain decoding cannot correct, and
// the share of words with t + 1 errors whose true data is among the list
// candidates ("truth_share", over "trials" random words; "plain_fail" is the
// share that bch_decode rejects).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bch/codec.h"
#include "bch/codec_internal.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/list_decode.h"
#include "reference/reference.h"

namespace dunor {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t MiB = 1024 * 1024;

const BchCode* code(int64_t id) {
  return bch_code_by_id(static_cast<uint16_t>(id));
}

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void flip(uint8_t* w, uint64_t p) {
  w[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8));
}

void flip_random(std::mt19937_64& rng, uint8_t* w, uint64_t data_len, const BchCode* c, int n) {
  const uint64_t bits = 8 * data_len + c->parity_bits;
  std::set<uint64_t> picked;
  while (static_cast<int>(picked.size()) < n) picked.insert(rng() % bits);
  for (uint64_t p : picked) flip(w, p);
}

struct Buffer {
  Bytes data, clean, damaged;
};

// 1 MiB of data per code, encoded, and a copy with t errors per codeword;
// built once per id.
const Buffer& buffer(const BchCode* c) {
  static std::map<int, Buffer> cache;
  auto it = cache.find(c->id);
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(c->id);
  Buffer b;
  b.data = random_bytes(rng, MiB);
  b.clean.resize(bch_encoded_size(MiB, c));
  bch_encode_buffer(b.data.data(), MiB, c, b.clean.data());
  b.damaged = b.clean;
  const uint64_t k = bch_data_bytes(c), pb = bch_parity_bytes(c);
  for (uint64_t p = 0, o = 0; p < MiB; p += k) {
    uint64_t n = std::min(k, MiB - p);
    flip_random(rng, b.damaged.data() + o, n, c, c->t);
    o += n + pb;
  }
  return cache.emplace(c->id, std::move(b)).first->second;
}

// Rates of the last driver run, to report the reference's ratio against.
std::map<std::string, double> driver_rate;

void report(benchmark::State& state, const std::string& key, bool reference, double seconds) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MiB));
  double rate = static_cast<double>(state.iterations() * MiB) / seconds / 1e6;
  if (!reference) {
    driver_rate[key] = rate;
  } else if (driver_rate.count(key)) {
    state.counters["driver_over_reference"] = driver_rate[key] / rate;
  }
}

template <typename F>
double timed(benchmark::State& state, F f) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return total;
}

void BM_Encode(benchmark::State& state) {
  const BchCode* c = code(state.range(0));
  const bool reference = state.range(1);
  const Buffer& b = buffer(c);
  Bytes out(b.clean.size());
  double s = timed(state, [&] {
    uint64_t n = reference ? detail::bch_encode_buffer_reference(b.data.data(), MiB, c, out.data())
                           : bch_encode_buffer(b.data.data(), MiB, c, out.data());
    benchmark::DoNotOptimize(n);
  });
  if (out != b.clean) state.SkipWithError("wrong encoding");
  report(state, "enc" + std::to_string(c->id), reference, s);
}

void BM_Decode(benchmark::State& state) {
  const BchCode* c = code(state.range(0));
  const bool damaged = state.range(1), reference = state.range(2);
  const Buffer& b = buffer(c);
  const Bytes& in = damaged ? b.damaged : b.clean;
  Bytes out(MiB);
  int r = 0;
  double s = timed(state, [&] {
    if (reference) {
      int64_t corrected = 0;
      r = detail::bch_decode_buffer_reference(in.data(), in.size(), MiB, c, out.data(), &corrected);
    } else {
      int32_t corrected = 0;
      r = bch_decode_buffer(in.data(), in.size(), MiB, c, out.data(), &corrected);
    }
  });
  if (r != 0 || out != b.data) state.SkipWithError("wrong decoding");
  report(state, std::string(damaged ? "dam" : "dec") + std::to_string(c->id), reference, s);
}

// Clean buffer decoding over buffer encoding of the same 1 MiB, timed in
// alternating rounds so that both meet the same load ("x_encode"), for the
// codes of perf_bch_bench; MB/s of data bytes.
void BM_CleanDecodeOverEncode(benchmark::State& state) {
  const BchCode* c = code(state.range(0));
  const Buffer& b = buffer(c);
  Bytes enc(b.clean.size()), dec(MiB);
  double te = 0, td = 0;
  int rounds = 0, failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i, ++rounds) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(bch_encode_buffer(b.data.data(), MiB, c, enc.data()));
      auto t1 = std::chrono::steady_clock::now();
      int32_t corrected = 0;
      failures += bch_decode_buffer(b.clean.data(), b.clean.size(), MiB, c, dec.data(), &corrected);
      auto t2 = std::chrono::steady_clock::now();
      te += std::chrono::duration<double>(t1 - t0).count();
      td += std::chrono::duration<double>(t2 - t1).count();
    }
  }
  if (failures != 0 || enc != b.clean || dec != b.data) state.SkipWithError("wrong result");
  state.counters["encode_MBps"] = rounds * static_cast<double>(MiB) / te / 1e6;
  state.counters["decode_MBps"] = rounds * static_cast<double>(MiB) / td / 1e6;
  state.counters["x_encode"] = te / td;
}

// A full-length codeword with t + 1 errors that bch_decode rejects.
Bytes failed_codeword(const BchCode* c, uint64_t* data_len) {
  std::mt19937_64 rng(1000 + c->id);
  const uint64_t k = bch_data_bytes(c);
  Bytes data = random_bytes(rng, k), word(k + bch_parity_bytes(c)), sink(k);
  bch_encode(data.data(), k, c, word.data());
  for (;;) {
    Bytes w = word;
    flip_random(rng, w.data(), k, c, c->t + 1);
    if (bch_decode(w.data(), w.size(), k, c, sink.data(), nullptr) != 0) {
      *data_len = k;
      return w;
    }
  }
}

void BM_ListDecodeFailedCodeword(benchmark::State& state) {
  const BchCode* c = code(state.range(0));
  uint64_t k = 0;
  Bytes w = failed_codeword(c, &k);
  Bytes out(BCH_LIST_MAX_CANDIDATES * k);
  int n = 0;
  for (auto _ : state) n = bch_list_decode_codeword(w.data(), w.size(), k, c, out.data(), 16);
  state.counters["candidates"] = n;
}

// Share of t + 1-error words whose true data is among the candidates.
void BM_ListTruthShare(benchmark::State& state) {
  const BchCode* c = code(state.range(0));
  const uint64_t len = std::min<uint64_t>(bch_data_bytes(c), static_cast<uint64_t>(state.range(1)));
  const int trials = static_cast<int>(state.range(2));
  std::mt19937_64 rng(77 + c->id);
  int found = 0, plain_fail = 0, found_when_failed = 0;
  for (auto _ : state) {
    found = plain_fail = found_when_failed = 0;
    for (int i = 0; i < trials; ++i) {
      Bytes data = random_bytes(rng, len), w(len + bch_parity_bytes(c)), sink(len);
      bch_encode(data.data(), len, c, w.data());
      flip_random(rng, w.data(), len, c, c->t + 1);
      bool failed = bch_decode(w.data(), w.size(), len, c, sink.data(), nullptr) != 0;
      plain_fail += failed;
      Bytes out(BCH_LIST_MAX_CANDIDATES * len);
      int n = bch_list_decode_codeword(w.data(), w.size(), len, c, out.data(), 16);
      for (int j = 0; j < n; ++j) {
        if (memcmp(out.data() + j * len, data.data(), len) == 0) {
          ++found;
          found_when_failed += failed;
          break;
        }
      }
    }
  }
  state.counters["trials"] = trials;
  state.counters["data_bytes"] = static_cast<double>(len);
  state.counters["truth_share"] = static_cast<double>(found) / trials;
  state.counters["plain_fail"] = static_cast<double>(plain_fail) / trials;
  state.counters["truth_share_of_failed"] =
      plain_fail ? static_cast<double>(found_when_failed) / plain_fail : 0;
}

BENCHMARK(BM_Encode)
    ->ArgsProduct({{26, 46, 80}, {0, 1}})
    ->ArgNames({"id", "reference"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Decode)
    ->ArgsProduct({{26, 46, 80}, {0, 1}, {0, 1}})
    ->ArgNames({"id", "t_errors", "reference"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CleanDecodeOverEncode)
    ->ArgsProduct({{1, 26, 38, 40, 46, 80, 82}})
    ->ArgName("id")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDecodeFailedCodeword)
    ->Arg(26)
    ->Arg(46)
    ->ArgName("id")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDecodeFailedCodeword)
    ->Arg(80)
    ->ArgName("id")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTruthShare)
    ->Args({2, 14, 4000})
    ->Args({7, 59, 4000})
    ->Args({11, 117, 2000})
    ->Args({16, 233, 1000})
    ->Args({26, 1010, 1000})
    ->Args({22, 463, 500})
    ->ArgNames({"id", "bytes", "trials"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dunor

BENCHMARK_MAIN();
