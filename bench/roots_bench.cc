// Error location of the fast decoder on its own: Berlekamp-Massey and root
// finding for words with exactly t errors at random positions of a
// full-length word, against the straightforward forms on the same words in
// the same run (Berlekamp-Massey with shift-and-add products; the
// table-driven Chien search over every position, itself well ahead of the
// plain search).
//
// Each case reports, in microseconds per word of thread CPU time (the
// fastest pass over the words):
//   bm_us, ref_bm_us, bm_speedup        Berlekamp-Massey
//   roots_us, search_us, roots_speedup  root finding against the search
// Run with: build/bench/roots_bench
#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_clock.h"

#include "bch/code.h"
#include "bch/core_internal.h"
#include "bch/decoder.h"
#include "reference/reference.h"
#include "bch/galois.h"

namespace dunor {
namespace {

// The syndromes and locator of a full-length word of code `id` with t
// errors: S_j = sum of alpha^(j e) over the error powers e.
struct Case {
  std::vector<uint32_t> syndromes;  // 2t
  std::vector<uint32_t> locator;    // 33
  int degree = 0;
};

std::vector<Case> make_cases(const BchCode* c, int count) {
  const detail::BchSharedField* sf = detail::bch_shared_field(c->m);
  const GaloisField& f = sf->field;
  uint64_t nbits = 8 * uint64_t(bch_data_bytes(c)) + c->parity_bits;
  std::mt19937_64 rng(11);
  std::vector<Case> cases(count);
  for (Case& k : cases) {
    std::set<uint64_t> powers;
    while (int(powers.size()) < c->t) powers.insert(rng() % nbits);
    k.syndromes.assign(2 * c->t, 0);
    for (uint64_t e : powers)
      for (int j = 1; j <= 2 * c->t; ++j) k.syndromes[j - 1] ^= f.exp[(e * j) % f.n];
    k.locator.assign(BCH_MAX_LOCATOR_DEGREE + 1, 0);
    k.degree = detail::bch_berlekamp_massey_fast(k.syndromes.data(), c->t, sf, k.locator.data());
  }
  return cases;
}

// Seconds per call of op over the cases: the fastest of many passes over
// all of them, at least min_seconds in all (on a shared machine the
// fastest pass is the one least disturbed).
template <typename Op>
double per_call(const std::vector<Case>& cases, double min_seconds, Op op) {
  for (const Case& k : cases) op(k);
  double total = 0, best = 1e30;
  while (total < min_seconds) {
    double t0 = thread_cpu_seconds();
    for (const Case& k : cases) op(k);
    double t = thread_cpu_seconds() - t0;
    total += t;
    best = std::min(best, t);
  }
  return best / double(cases.size());
}

void BM_Locate(benchmark::State& state) {
  const BchCode* c = bch_code_by_id(uint16_t(state.range(0)));
  const detail::BchSharedField* sf = detail::bch_shared_field(c->m);
  const GaloisField* field = gf_get_field(c->m);
  uint64_t nbits = 8 * uint64_t(bch_data_bytes(c)) + c->parity_bits;
  std::vector<Case> cases = make_cases(c, 64);
  int wrong = 0;
  double bm = 0, ref_bm = 0, roots = 0, search = 0;
  for (auto _ : state) {
    bm = per_call(cases, 0.2, [&](const Case& k) {
      uint32_t lam[BCH_MAX_LOCATOR_DEGREE + 1];
      benchmark::DoNotOptimize(
          detail::bch_berlekamp_massey_fast(k.syndromes.data(), c->t, sf, lam));
      benchmark::DoNotOptimize(lam);
    });
    ref_bm = per_call(cases, 0.2, [&](const Case& k) {
      uint32_t lam[BCH_MAX_LOCATOR_DEGREE + 1];
      benchmark::DoNotOptimize(
          reference::bch_berlekamp_massey(k.syndromes.data(), c->t, field->poly, field->m, lam));
      benchmark::DoNotOptimize(lam);
    });
    roots = per_call(cases, 0.3, [&](const Case& k) {
      uint64_t pos[BCH_MAX_LOCATOR_DEGREE];
      int found = detail::bch_find_error_positions(k.locator.data(), k.degree, nbits, sf, pos);
      if (found != c->t) ++wrong;
      benchmark::DoNotOptimize(pos);
    });
    // The search takes long on long words: a few cases suffice.
    std::vector<Case> few(cases.begin(), cases.begin() + 8);
    search = per_call(few, 0.3, [&](const Case& k) {
      uint64_t pos[BCH_MAX_LOCATOR_DEGREE];
      benchmark::DoNotOptimize(
          detail::bch_chien_search_tables(k.locator.data(), k.degree, nbits, sf, pos));
      benchmark::DoNotOptimize(pos);
    });
  }
  if (wrong) state.SkipWithError("a locator of t distinct roots was not solved");
  state.counters["bm_us"] = bm * 1e6;
  state.counters["ref_bm_us"] = ref_bm * 1e6;
  state.counters["bm_speedup"] = ref_bm / bm;
  state.counters["roots_us"] = roots * 1e6;
  state.counters["search_us"] = search * 1e6;
  state.counters["roots_speedup"] = search / roots;
}

void codes(benchmark::internal::Benchmark* b) {
  for (int id : {1, 7, 26, 38, 40, 46, 80, 82}) b->Arg(id);
  b->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Locate)->Apply(codes);

}  // namespace
}  // namespace dunor

BENCHMARK_MAIN();
