// SHA-256 throughput on 256 MiB held in memory: the algorithm as written
// (bytes copied one at a time, reference compression), the portable form
// and its BMI2 build, the library's digest with the form chosen at run time, and `openssl dgst
// -sha256` on the same bytes written to a temporary file, all in one run.
// At the end the run prints each throughput as a ratio of OpenSSL's.
//
// OpenSSL's time is the wall time of the whole command (start-up and reading
// the file from the page cache included); the digest it prints is checked
// against ours, so both hashed the same bytes. For the hash alone, the run
// also asks `openssl speed` for its SHA-256 rate on 16 KiB buffers and gives
// a second ratio against that.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "reference/reference.h"
#include "support/sha256.h"
#include "support/sha256_impl.h"

extern char** environ;

namespace dunor {
namespace {

constexpr size_t BYTES = size_t{256} << 20;

const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(BYTES);
    std::mt19937_64 rng(20261222);
    for (size_t i = 0; i < v.size(); i += 8) {
      const uint64_t r = rng();
      memcpy(v.data() + i, &r, 8);
    }
    return v;
  }();
  return data;
}

std::string our_hex() {
  char hex[SHA256_HEX_SIZE];
  sha256_hex(input().data(), input().size(), hex);
  return hex;
}

// Best seconds per 256 MiB seen by each benchmark, for the closing ratios.
std::map<std::string, double>& best_seconds() {
  static std::map<std::string, double> best;
  return best;
}

void note(const std::string& name, double seconds) {
  auto [it, fresh] = best_seconds().emplace(name, seconds);
  if (!fresh) it->second = std::min(it->second, seconds);
}

template <typename F>
void run_timed(benchmark::State& state, const char* name, F&& hash) {
  const std::vector<uint8_t>& data = input();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    hash(data);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    note(name, took.count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Reference(benchmark::State& state) {
  run_timed(state, "reference", [](const std::vector<uint8_t>& d) {
    uint8_t out[SHA256_DIGEST_SIZE];
    sha256_digest_reference(d.data(), d.size(), out);
    benchmark::DoNotOptimize(out);
  });
}

void BM_Portable(benchmark::State& state) {
  run_timed(state, "portable", [](const std::vector<uint8_t>& d) {
    uint32_t st[8];
    std::copy(SHA256_INITIAL_HASH.begin(), SHA256_INITIAL_HASH.end(), st);
    sha256_blocks_portable(st, d.data(), d.size() / 64);
    benchmark::DoNotOptimize(st);
  });
}

void BM_Bmi2(benchmark::State& state) {
  const Sha256BlocksFn bmi2 = sha256_blocks_bmi2();
  if (!bmi2) {
    state.SkipWithError("the BMI2 form is not built or not usable here");
    return;
  }
  run_timed(state, "bmi2", [bmi2](const std::vector<uint8_t>& d) {
    uint32_t st[8];
    std::copy(SHA256_INITIAL_HASH.begin(), SHA256_INITIAL_HASH.end(), st);
    bmi2(st, d.data(), d.size() / 64);
    benchmark::DoNotOptimize(st);
  });
}

void BM_Fast(benchmark::State& state) {
  state.SetLabel(sha256_active_name());
  run_timed(state, "fast", [](const std::vector<uint8_t>& d) {
    uint8_t out[SHA256_DIGEST_SIZE];
    sha256_digest(d.data(), d.size(), out);
    benchmark::DoNotOptimize(out);
  });
}

// The bytes on disk once per run, removed at exit.
class TempInput {
 public:
  TempInput() {
    const char* dir = getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/sha256-bench-XXXXXX";
    const int fd = mkstemp(path_.data());
    if (fd < 0) {
      path_.clear();
      return;
    }
    const uint8_t* p = input().data();
    size_t left = input().size();
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (close(fd) != 0 || left != 0) {
      unlink(path_.c_str());
      path_.clear();
    }
  }
  ~TempInput() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs openssl with the arguments given, returns its standard output (""
// when it could not run or failed).
std::string run_openssl(std::vector<std::string> args) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  // openssl speed reports its progress on standard error.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  posix_spawn_file_actions_addclose(&actions, pipefd[1]);
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  if (rc != 0) return "";
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

void BM_OpensslDgst(benchmark::State& state) {
  static const TempInput file;
  if (file.path().empty()) {
    state.SkipWithError("cannot write the temporary input file");
    return;
  }
  const std::string want = our_hex();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = run_openssl({"dgst", "-sha256", file.path()});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // "SHA2-256(PATH)= HEX\n"
    if (out.size() < 65 || out.compare(out.size() - 65, 64, want) != 0) {
      state.SkipWithError("openssl dgst did not run or printed another digest");
      return;
    }
    state.SetIterationTime(took.count());
    note("openssl", took.count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input().size()));
}

// OpenSSL's own measure of its SHA-256 on 16 KiB buffers in memory, from the
// machine-readable line "+F:<n>:sha256:<bytes per second>".
void BM_OpensslSpeed(benchmark::State& state) {
  for (auto _ : state) {
    const std::string out =
        run_openssl({"speed", "-mr", "-evp", "sha256", "-bytes", "16384", "-seconds", "2"});
    const size_t line = out.rfind("+F:");
    const size_t colon = line == std::string::npos ? line : out.find_last_of(':');
    const double rate = colon == std::string::npos ? 0 : strtod(out.c_str() + colon + 1, nullptr);
    if (rate <= 0) {
      state.SkipWithError("openssl speed did not run or printed no rate");
      return;
    }
    const double seconds = static_cast<double>(BYTES) / rate;
    state.SetIterationTime(seconds);
    note("openssl-speed", seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BYTES));
}

BENCHMARK(BM_Reference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Portable)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Bmi2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fast)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpensslDgst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpensslSpeed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void print_ratios() {
  const auto& best = best_seconds();
  for (const char* base : {"openssl", "openssl-speed"}) {
    const auto against = best.find(base);
    if (against == best.end()) continue;
    printf("\nthroughput on 256 MiB as a ratio of %s (best runs):\n",
           std::strcmp(base, "openssl") == 0 ? "`openssl dgst -sha256` on the same bytes"
                                             : "`openssl speed -evp sha256` (hash only)");
    for (const char* name : {"reference", "portable", "bmi2", "fast"}) {
      const auto it = best.find(name);
      if (it == best.end()) continue;
      printf("  %-13s %7.1f MiB/s  ratio %.3f%s%s\n", name, 256.0 / it->second,
             against->second / it->second, std::strcmp(name, "fast") == 0 ? "  " : "",
             std::strcmp(name, "fast") == 0 ? sha256_active_name() : "");
    }
    printf("  %-13s %7.1f MiB/s\n", base, 256.0 / against->second);
  }
}

}  // namespace
}  // namespace dunor

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dunor::print_ratios();
  return 0;
}
