// The bit-flip searches on full-length codewords one (flip1) or two (flip2)
// errors beyond t, for ids 11 (m 10, t 8) and 26 (m 13, t 8), without
// suspects and with the suspects of bch_suspect_positions. Each iteration is
// one random trial (new data, new error pattern that plain decoding rejects);
// reported per configuration: the time per codeword, success_rate (share of
// trials whose true data is among the candidates), the mean candidates and
// attempts, and x_plain_decode, the time per codeword over that of plain
// decoding of a codeword with t errors of the same code, measured in the same
// process. A second group compares the attempt with its plain form on the
// same guesses (x_plain_form: how many times faster).
//
// About a minute in all by default; see main.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <random>
#include <vector>

#include "bch/code.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/flip.h"
#include "bch/galois.h"
#include "reference/reference.h"

namespace {

using namespace dunor;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void flip(Bytes& w, uint64_t p) { w[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8)); }

struct Trial {
  Bytes data;
  Bytes word;
  std::vector<uint64_t> errors;
};

// Random data of data_len bytes with `errors` distinct wrong bits;
// drawn again while plain decoding accepts the word.
Trial make_trial(const BchCode* code, size_t data_len, int errors, std::mt19937_64& rng,
                 bool beyond_plain = true) {
  const uint64_t nbits = 8 * data_len + code->parity_bits;
  Bytes scratch(data_len);
  for (;;) {
    Trial t;
    t.data.resize(data_len);
    for (auto& b : t.data) b = static_cast<uint8_t>(rng());
    t.word.resize(data_len + bch_parity_bytes(code));
    bch_encode(t.data.data(), data_len, code, t.word.data());
    while (static_cast<int>(t.errors.size()) < errors) {
      uint64_t p = rng() % nbits;
      if (std::find(t.errors.begin(), t.errors.end(), p) != t.errors.end()) continue;
      t.errors.push_back(p);
      flip(t.word, p);
    }
    if (!beyond_plain ||
        bch_decode(t.word.data(), t.word.size(), data_len, code, scratch.data(), nullptr) != 0)
      return t;
  }
}

// Mean seconds of plain decoding of a codeword with t errors.
double plain_decode_seconds(const BchCode* code, size_t data_len, std::mt19937_64& rng) {
  std::vector<Trial> trials;
  for (int i = 0; i < 64; ++i) trials.push_back(make_trial(code, data_len, code->t, rng, false));
  Bytes out(data_len);
  int rounds = 0;
  Clock::time_point start = Clock::now();
  do {
    for (const Trial& t : trials)
      benchmark::DoNotOptimize(
          bch_decode(t.word.data(), t.word.size(), data_len, code, out.data(), nullptr));
    ++rounds;
  } while (seconds_since(start) < 0.2);
  return seconds_since(start) / (rounds * static_cast<double>(trials.size()));
}

// Args: code id, 1 for flip2 (else flip1), 1 to pass bch_suspect_positions.
void BM_FlipSearch(benchmark::State& state) {
  const BchCode* code = bch_code_by_id(static_cast<uint16_t>(state.range(0)));
  const bool two = state.range(1) != 0;
  const bool with_suspects = state.range(2) != 0;
  const size_t data_len = bch_data_bytes(code);
  std::mt19937_64 rng(0xbe4c5eed + state.range(0) * 4 + state.range(1) * 2 + state.range(2));
  const double plain = plain_decode_seconds(code, data_len, rng);

  Bytes out(static_cast<size_t>(BCH_FLIP_MAX_CANDIDATES) * data_len);
  std::vector<uint64_t> suspects(BCH_FLIP_MAX_CANDIDATES);
  double trials = 0, found = 0, candidates = 0, attempts = 0, searching = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Trial t = make_trial(code, data_len, code->t + (two ? 2 : 1), rng);
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    int count = 0;
    if (with_suspects)
      count = bch_suspect_positions(t.word.data(), t.word.size(), data_len, code, suspects.data(),
                                    BCH_FLIP_MAX_CANDIDATES);
    FlipDecodeStats stats;
    int r = (two ? bch_flip2_decode : bch_flip1_decode)(
        t.word.data(), t.word.size(), data_len, code, out.data(), BCH_FLIP_MAX_CANDIDATES,
        count ? suspects.data() : nullptr, count, &stats, -1);
    searching += seconds_since(start);
    trials += 1;
    candidates += std::max(r, 0);
    attempts += stats.attempts;
    for (int i = 0; i < r; ++i)
      if (std::equal(t.data.begin(), t.data.end(), out.begin() + i * data_len)) {
        found += 1;
        break;
      }
  }
  state.counters["success_rate"] = found / trials;
  state.counters["candidates"] = candidates / trials;
  state.counters["attempts"] = attempts / trials;
  state.counters["x_plain_decode"] = searching / trials / plain;
}

// The attempt and its plain form on the same adjusted syndromes: those of a
// sweep over a full-length word with t + 1 errors (mostly wrong guesses, a
// few right ones).
void BM_FlipAttempt(benchmark::State& state) {
  const BchCode* code = bch_code_by_id(static_cast<uint16_t>(state.range(0)));
  const size_t data_len = bch_data_bytes(code);
  const uint64_t nbits = 8 * data_len + code->parity_bits;
  std::mt19937_64 rng(0xa77e4b7 + state.range(0));
  Trial t = make_trial(code, data_len, code->t + 1, rng);
  BchEncoder* encoder = bch_encoder_new(code);
  const GaloisField* field = gf_get_field(code->m);
  const int count = 2 * code->t;
  std::vector<uint32_t> received(count);
  bch_codeword_syndromes(t.word.data(), t.word.size(), data_len, code, received.data());

  // Guesses: 2000 random positions and the true ones.
  std::vector<uint64_t> guesses(t.errors.begin(), t.errors.end());
  while (guesses.size() < 2000) guesses.push_back(rng() % nbits);
  std::vector<uint32_t> adjusted(guesses.size() * count);
  for (size_t g = 0; g < guesses.size(); ++g) {
    const uint64_t e = nbits - 1 - guesses[g];
    for (int j = 1; j <= count; ++j)
      adjusted[g * count + j - 1] = received[j - 1] ^ field->exp[(e * j) % field->n];
  }
  Bytes out(data_len);
  auto sweep = [&](auto attempt) {
    FlipDecodeStats stats{};
    for (size_t g = 0; g < guesses.size(); ++g)
      attempt(adjusted.data() + g * count, t.word.data(), t.word.size(), data_len, code->m,
              code->t, code->parity_bits, &guesses[g], 1, field, encoder, out.data(), &stats);
    return stats.verified;
  };

  int plain_rounds = 0;
  Clock::time_point start = Clock::now();
  do {
    benchmark::DoNotOptimize(sweep(detail::bch_flip_decode_attempt_reference));
    ++plain_rounds;
  } while (seconds_since(start) < 0.5);
  const double plain = seconds_since(start) / plain_rounds;

  double fast = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    Clock::time_point s = Clock::now();
    benchmark::DoNotOptimize(sweep(bch_flip_decode_attempt));
    fast += seconds_since(s);
    ++rounds;
  }
  state.SetItemsProcessed(rounds * static_cast<int64_t>(guesses.size()));
  state.counters["x_plain_form"] = plain / (fast / rounds);
  state.counters["ns_per_attempt"] = fast / rounds / guesses.size() * 1e9;
  bch_encoder_free(encoder);
}

}  // namespace

// --flip_seconds=S (default 60) is the time all searches share: each flip1
// configuration gets 5% of it, each flip2 configuration 20%, the two-bit
// search being about a hundred times slower per codeword.
int main(int argc, char** argv) {
  double total = 60;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--flip_seconds=", 15) == 0)
      total = atof(argv[i] + 15);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  benchmark::RegisterBenchmark("BM_FlipAttempt", BM_FlipAttempt)
      ->Arg(11)
      ->Arg(26)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(1);
  for (int two = 0; two <= 1; ++two) {
    auto* b = benchmark::RegisterBenchmark("BM_FlipSearch", BM_FlipSearch)
                  ->ArgNames({"id", "flip2", "suspects"})
                  ->Unit(benchmark::kMillisecond)
                  ->MinTime(total * (two ? 0.2 : 0.05));
    for (int id : {11, 26})
      for (int suspects = 0; suspects <= 1; ++suspects) b->Args({id, two, suspects});
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
