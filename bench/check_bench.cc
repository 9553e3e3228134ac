// The read-only check of a large recorded file beside `sha256sum` of the
// same file, both with the file's pages dropped from the cache first, as
// old data on a disk would be, taking turns going first. The check runs in
// a child process of its own (check_file, its line sent to /dev/null), so
// that its peak memory and the blocks it read from storage come from the
// kernel's account of that child (rusage): the memory stays at the check's
// buffer whatever the file's size, and one read from the disk shows the
// digest came from the medium.
//
//   check_bench [benchmark flags] [--size-mib=N] [--dir=D]
// N defaults to 512; D to $TMPDIR, else /var/tmp (it should be the disk
// that is to be measured, not a memory file system).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "record.h"
#include "support/sha256.h"
#include "support/support.h"

namespace {

size_t size_mib = 512;
std::string dir;

struct ChildRun {
  double seconds;
  long max_rss_kib;
  long input_blocks;  // 512-byte blocks read from storage
  int status;
};

// Runs `body` in a child with standard output sent to /dev/null; times it
// and takes its peak resident set and its reads from wait4.
ChildRun run_child(const std::function<int()>& body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    _exit(body());
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss, usage.ru_inblock,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

ChildRun shell(const std::string& command) {
  return run_child([&] {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
}

// Writes the file's dirty pages out and drops all of its cached pages.
void drop_cache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// A file of size_mib MiB of random bytes with the record a refresh would
// have given it; returns its path, or an empty string when the record
// cannot be stored (the check then runs on a file without one).
std::string make_recorded_file() {
  std::string path = dir + "/dunor-check-bench.XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    perror("mkstemp");
    exit(1);
  }
  std::vector<uint64_t> chunk((size_t{1} << 20) / 8);
  std::mt19937_64 rng(20261225);
  dunor::Sha256Context ctx;
  dunor::sha256_init(&ctx);
  for (size_t i = 0; i < size_mib; ++i) {
    for (auto& w : chunk) w = rng();
    if (write(fd, chunk.data(), chunk.size() * 8) != static_cast<ssize_t>(chunk.size() * 8)) {
      perror("write");
      exit(1);
    }
    dunor::sha256_update(&ctx, chunk.data(), chunk.size() * 8);
  }
  uint8_t digest[dunor::SHA256_DIGEST_SIZE];
  dunor::sha256_final(&ctx, digest);
  char hex[dunor::SHA256_HEX_SIZE];
  for (size_t i = 0; i < dunor::SHA256_DIGEST_SIZE; ++i)
    snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  fsync(fd);
  struct stat st;
  fstat(fd, &st);
  if (dunor::record_write(fd, dunor::record_make(hex, st, time(nullptr))) != dunor::RECORD_WRITTEN)
    fprintf(stderr, "note: no record could be stored; checking a file without one\n");
  close(fd);
  return name.data();
}

void BM_CheckBesideSha256sum(benchmark::State& state) {
  const std::string f = make_recorded_file();
  const std::string q = "'" + f + "'";
  for (auto _ : state) {
    ChildRun check{}, sum{};
    // Three rounds, the two taking turns going first; the best of each.
    for (int round = 0; round < 3; ++round) {
      ChildRun runs[2];
      for (int k = 0; k < 2; ++k) {
        const bool check_now = (k == 0) == (round % 2 == 0);
        drop_cache(f);
        ChildRun r = check_now ? run_child([&] {
          dunor::set_program_name("check_bench");
          dunor::RecordNotes notes;
          return dunor::check_file(f.c_str(), &notes) == 0 ? 0 : 2;
        })
                               : shell("sha256sum " + q + " >/dev/null");
        runs[check_now ? 0 : 1] = r;
      }
      if (runs[0].status || runs[1].status) {
        state.SkipWithError("a contender failed");
        unlink(f.c_str());
        return;
      }
      if (round == 0 || runs[0].seconds < check.seconds) check = runs[0];
      if (round == 0 || runs[1].seconds < sum.seconds) sum = runs[1];
    }
    const double bytes = static_cast<double>(size_mib) * (1 << 20);
    const double rss_mib = static_cast<double>(check.max_rss_kib) / 1024;
    const double speed = sum.seconds / check.seconds;
    const double disk_reads = static_cast<double>(check.input_blocks) * 512 / bytes;
    state.SetIterationTime(check.seconds);
    state.counters["check_s"] = check.seconds;
    state.counters["sha256sum_s"] = sum.seconds;
    state.counters["check_speed_per_sha256sum"] = speed;
    state.counters["peak_rss_MiB"] = rss_mib;
    state.counters["check_disk_reads"] = disk_reads;
    fprintf(stderr,
            "%zu MiB, cold: check %.3f s, sha256sum %.3f s (speed ratio %.2f, target >= 0.9), "
            "check peak RSS %.1f MiB (buffer %zu MiB), file read from the disk %.2f times\n",
            size_mib, check.seconds, sum.seconds, speed, rss_mib, dunor::CHECK_BUFFER_BYTES >> 20,
            disk_reads);
  }
  unlink(f.c_str());
}
BENCHMARK(BM_CheckBesideSha256sum)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmp = getenv("TMPDIR");
  dir = tmp && *tmp ? tmp : "/var/tmp";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--size-mib=", 11) == 0) {
      size_mib = strtoul(argv[i] + 11, nullptr, 10);
    } else if (strncmp(argv[i], "--dir=", 6) == 0) {
      dir = argv[i] + 6;
    } else {
      fprintf(stderr, "usage: %s [benchmark flags] [--size-mib=N] [--dir=D]\n", argv[0]);
      return 1;
    }
  }
  if (size_mib == 0) size_mib = 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
