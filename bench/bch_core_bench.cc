// Throughput of the BCH core on one codeword: encoding (table byte steps,
// and the bit-step form for comparison), decoding of clean codewords and of
// codewords carrying t random errors. Words are full length (k data bytes)
// for every code here; at m = 22 the Chien search over 2^22 positions with
// shift-and-add products makes the error case take seconds per word.
//
// Figures: bytes_per_second is data bytes. Run with
//   build/bench/bch_core_bench --benchmark_min_time=1
#include "bench_words.h"
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bch/code.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/galois.h"

namespace dunor {
namespace {

void BM_Encode(benchmark::State& state) {
  Word w = make_word(uint16_t(state.range(0)), 1);
  for (auto _ : state) {
    bch_encode(w.data.data(), w.data.size(), w.code, w.codeword.data());
    benchmark::DoNotOptimize(w.codeword.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.data.size()));
}

void BM_ParityBitwise(benchmark::State& state) {
  Word w = make_word(uint16_t(state.range(0)), 1);
  for (auto _ : state) {
    bch_parity_bitwise(w.data.data(), w.data.size(), w.code, w.codeword.data() + w.data.size());
    benchmark::DoNotOptimize(w.codeword.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.data.size()));
}

void BM_DecodeClean(benchmark::State& state) {
  Word w = make_word(uint16_t(state.range(0)), 2);
  std::vector<uint8_t> out(w.data.size());
  gf_get_field(w.code->m);
  for (auto _ : state) {
    int corrected;
    int rc = bch_decode(w.codeword.data(), w.codeword.size(), w.data.size(), w.code, out.data(),
                        &corrected);
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.data.size()));
}

void BM_DecodeTErrors(benchmark::State& state) {
  Word w = make_word(uint16_t(state.range(0)), 3);
  std::mt19937_64 rng(4);
  const uint64_t nbits = 8 * uint64_t(w.data.size()) + w.code->parity_bits;
  // A few differently corrupted words, used in turn.
  std::vector<std::vector<uint8_t>> words;
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> r = w.codeword;
    std::vector<uint64_t> picked;
    while (int(picked.size()) < w.code->t) {
      uint64_t p = rng() % nbits;
      bool dup = false;
      for (uint64_t q : picked) dup |= q == p;
      if (dup) continue;
      picked.push_back(p);
      r[p / 8] ^= uint8_t(0x80u >> (p % 8));
    }
    words.push_back(r);
  }
  std::vector<uint8_t> out(w.data.size());
  gf_get_field(w.code->m);
  size_t i = 0;
  int64_t ok = 0;
  for (auto _ : state) {
    const auto& r = words[i++ % words.size()];
    int corrected = 0;
    ok += bch_decode(r.data(), r.size(), w.data.size(), w.code, out.data(), &corrected) == 0 &&
          corrected == w.code->t;
  }
  if (ok != state.iterations()) state.SkipWithError("a word with t errors was not corrected");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.data.size()));
}

void Codes(benchmark::internal::Benchmark* b) {
  for (int id : {1, 26, 46, 80, 82}) b->Arg(id);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Encode)->Apply(Codes);
BENCHMARK(BM_ParityBitwise)->Apply(Codes);
BENCHMARK(BM_DecodeClean)->Apply(Codes);
BENCHMARK(BM_DecodeTErrors)->Apply(Codes);

}  // namespace
}  // namespace dunor

BENCHMARK_MAIN();
