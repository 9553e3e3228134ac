// Archive container speed, each figure a ratio against a reference measured
// in the same run:
// - crc32/crc16 speedup: the fast forms (CRC-32 folded by carry-less
//   multiplication where the processor has it, else slicing-by-8; CRC-16
//   slicing-by-8) against the byte-wise reference forms on the same buffer.
// - scan payload ratios: scanning 1000 entries with 1 MiB payloads against
//   1000 entries with 64 KiB payloads (near 1: the scan seeks over payloads,
//   so its cost does not follow their size), and 64 KiB against 1-byte
//   payloads (above 1 only because 1-byte payloads are seeked over inside
//   the stream's buffer, without a system call).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/checksum.h"
#include "archive/header.h"
#include "archive/scan.h"
#include "reference/reference.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double seconds(F&& f, int reps) {
  auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<uint8_t> random_block(size_t n) {
  std::vector<uint8_t> b(n);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : b) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

// Times the fast form against the byte-wise reference on the same block.
template <auto Fast, auto Reference>
void BM_CrcSpeedup(benchmark::State& state) {
  auto block = random_block(static_cast<size_t>(state.range(0)));
  double fast = 0, ref = 0;
  for (auto _ : state) {
    fast += seconds([&] { benchmark::DoNotOptimize(Fast(block.data(), block.size())); }, 20);
    ref += seconds([&] { benchmark::DoNotOptimize(Reference(block.data(), block.size())); }, 20);
  }
  state.counters["speedup"] = ref / fast;
  state.counters["fast_MiB/s"] = 20.0 * state.iterations() * block.size() / fast / (1 << 20);
}
BENCHMARK(BM_CrcSpeedup<dunor::crc32_compute, dunor::crc32_compute_bytewise>)
    ->Name("Crc32Speedup")
    ->Arg(64)
    ->Arg(4096)
    ->Arg(1 << 20);
BENCHMARK(BM_CrcSpeedup<dunor::crc16_compute, dunor::crc16_compute_bytewise>)
    ->Name("Crc16Speedup")
    ->Arg(64)
    ->Arg(4096)
    ->Arg(1 << 20);

// Writes an archive of `entries` entries with payloads of `payload` bytes,
// leaving the payloads as holes so that large archives cost no disk.
std::string make_archive(int entries, uint64_t payload) {
  char name[] = "/tmp/dunor-bench-XXXXXX";
  int fd = mkstemp(name);
  FILE* f = fdopen(fd, "w+b");
  dunor::archive_header_write(f, 0, dunor::ARCHIVE_VERSION);
  for (int i = 0; i < entries; ++i) {
    std::string path = "dir/entry-" + std::to_string(i);
    dunor::EntryHeader h{};
    h.path = path.data();
    h.stored_size = payload;
    h.data_size = payload;
    dunor::entry_header_write(f, &h);
    fseeko(f, static_cast<off_t>(payload), SEEK_CUR);
  }
  fwrite("\0\0", 1, 2, f);
  fclose(f);
  return name;
}

void BM_ScanCostFollowsEntriesNotSize(benchmark::State& state) {
  std::string tiny = make_archive(1000, 1), small = make_archive(1000, 65536),
              big = make_archive(1000, 1 << 20);
  auto scan = [](const std::string& path) {
    int version;
    uint32_t param;
    int64_t size, end;
    dunor::EntryList list{};
    if (dunor::archive_scan(path.c_str(), &version, &param, &size, &list, &end) != 0) abort();
    dunor::entry_list_free(&list);
  };
  double t_tiny = 0, t_small = 0, t_big = 0;
  for (auto _ : state) {
    t_tiny += seconds([&] { scan(tiny); }, 3);
    t_small += seconds([&] { scan(small); }, 3);
    t_big += seconds([&] { scan(big); }, 3);
  }
  state.counters["1MiB_over_64KiB"] = t_big / t_small;
  state.counters["64KiB_over_1B"] = t_small / t_tiny;
  unlink(tiny.c_str());
  unlink(small.c_str());
  unlink(big.c_str());
}
BENCHMARK(BM_ScanCostFollowsEntriesNotSize);

}  // namespace

BENCHMARK_MAIN();
