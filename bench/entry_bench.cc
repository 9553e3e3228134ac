// Throughput of the entry pipeline against plain lzlib on the same bytes.
//
// Each iteration runs the reference (lzlib alone, driven directly through
// its streaming calls with the same level parameters) and the pipeline on
// the same 16 MiB, and times both in the thread's CPU time; the reported
// time is the pipeline's, and the counter "x_lzlib" is pipeline time /
// lzlib time summed over the iterations: what digesting, the CRC-16 and the
// BCH framing (or decoding) add on top of compression. The two take turns
// going first (an even number of iterations), so that neither always meets
// the other's freed memory. Almost all of the encoding time is lzlib's own,
// and its speed on a shared machine varies by about a tenth from run to
// run: compare several runs, not one.
//
//   build/bench/entry_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdint>

// lzlib.h uses uint8_t without including <stdint.h> itself.
#include <lzlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_clock.h"
#include "entry/entry.h"
#include "entry/lzip.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 16u << 20;
constexpr int kLevel = 6;
constexpr int kStrength = 8;

Bytes make_text(size_t len) {
  static const char* const words[] = {"the",      "archive", "entry",    "of",   "disk", "sector",
                                      "refresh",  "and",     "payload",  "byte", "is",   "written",
                                      "spinning", "back",    "codeword", "a",    "to",   "block"};
  std::mt19937_64 rng(1);
  Bytes b;
  b.reserve(len);
  while (b.size() < len) {
    const char* w = words[rng() % (sizeof words / sizeof words[0])];
    for (const char* c = w; *c && b.size() < len; ++c) b.push_back(static_cast<uint8_t>(*c));
    if (b.size() < len) b.push_back(rng() % 10 == 0 ? '\n' : ' ');
  }
  return b;
}

Bytes make_random(size_t len) {
  std::mt19937_64 rng(2);
  Bytes b(len);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

const Bytes& content(int kind) {
  static const Bytes text = make_text(kSize), random = make_random(kSize);
  return kind == 0 ? text : random;
}

// Plain lzlib, the reference: the same member the pipeline's compressor
// produces (and its decompression), with no digest, CRC or framing around
// it. One loop for both directions, fed by the matching lzlib calls.
template <typename WriteSize, typename Write, typename Read, typename Finish, typename Finished>
Bytes lzlib_run(const Bytes& in, WriteSize write_size, Write write, Read read, Finish finish,
                Finished finished) {
  Bytes out;
  std::vector<uint8_t> chunk(dunor::LZIP_CHUNK_SIZE);
  auto drain = [&] {
    int r;
    while ((r = read(chunk.data(), dunor::LZIP_CHUNK_SIZE)) > 0)
      out.insert(out.end(), chunk.begin(), chunk.begin() + r);
  };
  size_t pos = 0;
  while (pos < in.size()) {
    int room = write_size();
    if (room > 0) {
      size_t n = std::min<size_t>(static_cast<size_t>(room), in.size() - pos);
      pos += static_cast<size_t>(write(in.data() + pos, static_cast<int>(n)));
    }
    drain();
  }
  finish();
  while (!finished()) {
    size_t before = out.size();
    drain();
    if (out.size() == before) break;
  }
  return out;
}

Bytes lzlib_compress(const Bytes& in) {
  const auto& row = dunor::LZIP_LEVELS[kLevel];
  LZ_Encoder* e = LZ_compress_open(row.dictionary_size, row.match_len_limit, UINT64_MAX);
  Bytes out = lzlib_run(
      in, [&] { return LZ_compress_write_size(e); },
      [&](const uint8_t* p, int n) { return LZ_compress_write(e, p, n); },
      [&](uint8_t* p, int n) { return LZ_compress_read(e, p, n); },
      [&] { return LZ_compress_finish(e); }, [&] { return LZ_compress_finished(e) == 1; });
  LZ_compress_close(e);
  return out;
}

Bytes lzlib_decompress(const Bytes& in) {
  LZ_Decoder* d = LZ_decompress_open();
  Bytes out = lzlib_run(
      in, [&] { return LZ_decompress_write_size(d); },
      [&](const uint8_t* p, int n) { return LZ_decompress_write(d, p, n); },
      [&](uint8_t* p, int n) { return LZ_decompress_read(d, p, n); },
      [&] { return LZ_decompress_finish(d); }, [&] { return LZ_decompress_finished(d) == 1; });
  LZ_decompress_close(d);
  return out;
}

struct Entry {
  uint8_t* payload = nullptr;
  uint64_t stored = 0, data_size = 0;
  uint16_t code_id = 0;
  int32_t prot = 0, level_used = 0;
  uint8_t sha[32];
  uint16_t crc = 0;
};

Entry encode(const Bytes& in) {
  Entry e;
  if (dunor::entry_encode(in.data(), in.size(), kLevel,
                          dunor::EntryEncodeOptions{kStrength, nullptr}, &e.payload, &e.stored,
                          &e.data_size, &e.code_id, &e.prot, &e.level_used, e.sha, &e.crc) != 0) {
    fprintf(stderr, "entry_encode failed\n");
    abort();
  }
  return e;
}

// Seconds of a() and of b(), run in the order the turn gives.
template <typename A, typename B>
std::pair<double, double> timed_pair(bool a_first, A a, B b) {
  double ta = 0, tb = 0;
  for (int k = 0; k < 2; ++k) {
    const bool run_a = (k == 0) == a_first;
    const double t0 = dunor::thread_cpu_seconds();
    if (run_a)
      a();
    else
      b();
    (run_a ? ta : tb) = dunor::thread_cpu_seconds() - t0;
  }
  return {ta, tb};
}

void report(benchmark::State& state, double pipeline, double reference) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["lzlib_MiB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSize) / (1 << 20) / reference);
  state.counters["x_lzlib"] = pipeline / reference;
}

void BM_Encode(benchmark::State& state, int kind) {
  const Bytes& in = content(kind);
  double pipeline = 0, reference = 0;
  bool reference_first = true;
  for (auto _ : state) {
    auto [r, p] = timed_pair(
        reference_first,
        [&] {
          Bytes z = lzlib_compress(in);
          benchmark::DoNotOptimize(z.data());
        },
        [&] {
          Entry e = encode(in);
          free(e.payload);
        });
    reference_first = !reference_first;
    reference += r;
    pipeline += p;
    state.SetIterationTime(p);
  }
  report(state, pipeline, reference);
}

void BM_Decode(benchmark::State& state, int kind) {
  const Bytes& in = content(kind);
  const Entry e = encode(in);
  // The reference decompresses what the pipeline decompresses; for content
  // that lzip cannot shrink the entry is stored and lzlib still gets its
  // own member to read, as the encoder's attempt produced it.
  const Bytes z = lzlib_compress(in);
  double pipeline = 0, reference = 0;
  bool reference_first = true;
  for (auto _ : state) {
    auto [r, p] = timed_pair(
        reference_first,
        [&] {
          Bytes back = lzlib_decompress(z);
          benchmark::DoNotOptimize(back.data());
        },
        [&] {
          uint8_t* out = nullptr;
          uint64_t out_len = 0;
          int32_t corrected = 0;
          if (dunor::entry_decode(e.payload, e.stored, e.level_used != 0, e.prot, e.code_id, e.sha,
                                  e.data_size, &out, &out_len, &corrected, e.crc) != 0 ||
              out_len != in.size()) {
            fprintf(stderr, "entry_decode failed\n");
            abort();
          }
          free(out);
        });
    reference_first = !reference_first;
    reference += r;
    pipeline += p;
    state.SetIterationTime(p);
  }
  free(e.payload);
  report(state, pipeline, reference);
}

BENCHMARK_CAPTURE(BM_Encode, text, 0)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, random, 1)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, text, 0)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, random, 1)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
