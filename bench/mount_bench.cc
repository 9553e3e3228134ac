// Cost of the mount checks the tool makes before refreshing one file, each
// beside the bare reads it cannot avoid, measured in the same process:
//   - find_mount_of_archive against reading every process's cmdline once
//     (opendir /proc, open, read to the end, close): the refusal check's
//     floor;
//   - lookup_mount for a path outside any dunor mount against one read of
//     /proc/mounts into a buffer: the inside-mount note's floor.
// The ratio of each pair is what the tool's own work adds; it grows with
// neither the file's size nor anything but the process and mount tables.
//
// Run with
//   build/bench/mount_bench --benchmark_min_time=1
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mount.h"

namespace dunor {
namespace {

bool numeric(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Reads every process's command line to its end or the limit.
int64_t proc_cmdline_floor(std::vector<char>& buf) {
  DIR* d = opendir("/proc");
  int64_t processes = 0;
  while (struct dirent* e = readdir(d)) {
    if (!numeric(e->d_name)) continue;
    std::string path = std::string("/proc/") + e->d_name + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    size_t got = 0;
    ssize_t n;
    while (got < CMDLINE_READ_LIMIT &&
           (n = read(fd, buf.data() + got, CMDLINE_READ_LIMIT - got)) > 0)
      got += static_cast<size_t>(n);
    benchmark::DoNotOptimize(got);
    close(fd);
    ++processes;
  }
  closedir(d);
  return processes;
}

void mount_table_floor(std::vector<char>& buf) {
  int fd = open("/proc/mounts", O_RDONLY);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) benchmark::DoNotOptimize(n);
  close(fd);
}

using Clock = std::chrono::steady_clock;

// Runs `floor` and `work` alternately, so that both meet the same process
// table, and reports both means and work / floor.
template <typename Floor, typename Work>
void paired(benchmark::State& state, Floor floor, Work work) {
  Clock::duration floor_time{}, work_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    floor();
    auto t1 = Clock::now();
    work();
    auto t2 = Clock::now();
    floor_time += t1 - t0;
    work_time += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["floor_us"] = std::chrono::duration<double, std::micro>(floor_time).count() / n;
  state.counters["check_us"] = std::chrono::duration<double, std::micro>(work_time).count() / n;
  state.counters["ratio"] = static_cast<double>(work_time.count()) /
                            static_cast<double>(floor_time.count());
}

void BM_FindMountOfArchive(benchmark::State& state) {
  std::vector<char> buf(CMDLINE_READ_LIMIT + 1);
  int64_t processes = 0;
  paired(
      state, [&] { processes = proc_cmdline_floor(buf); },
      [] {
        char* mount_point = nullptr;
        benchmark::DoNotOptimize(find_mount_of_archive("/nonexistent-dir/x.dunor", &mount_point));
        free(mount_point);
      });
  state.counters["processes"] = static_cast<double>(processes);
}

void BM_LookupMountOutside(benchmark::State& state) {
  std::vector<char> buf(1 << 20);
  paired(
      state, [&] { mount_table_floor(buf); },
      [] {
        char *a = nullptr, *m = nullptr, *r = nullptr;
        benchmark::DoNotOptimize(lookup_mount("/nonexistent-dir/file", &a, &m, &r));
      });
}

BENCHMARK(BM_FindMountOfArchive);
BENCHMARK(BM_LookupMountOutside);

}  // namespace
}  // namespace dunor

BENCHMARK_MAIN();
