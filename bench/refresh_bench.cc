// A whole one-pass refresh of a large file by the built dunor_refresh,
// beside what a user would otherwise type and beside the I/O floor, all in
// the same run on the same file:
//   shell  sha256sum f; dd if=f of=f bs=1M conv=notrunc,fsync; sha256sum f
//   floor  that dd pass alone, plus one read of the file with its cached
//          pages dropped (what any refresh with a verification read from
//          the disk must at least spend)
// Every contender starts with the file's pages dropped from the cache, as
// old data on a disk would be. The tool's peak memory and the blocks it read
// from storage are taken from the kernel's account of the child (rusage):
// reading the file from the disk twice shows that the verification read,
// too, went to the medium.
//
//   refresh_bench [benchmark flags] [--size-mib=N] [--dir=D]
// N defaults to 1024; D to $TMPDIR, else /var/tmp (it should be the disk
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
#include <random>
#include <string>
#include <vector>

namespace {

size_t size_mib = 1024;
std::string dir;

struct ChildRun {
  double seconds;
  long max_rss_kib;
  long input_blocks;  // 512-byte blocks read from storage
  int status;
};

// Runs argv with standard output sent to /dev/null; times it and takes its
// peak resident set from wait4.
ChildRun run_child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss, usage.ru_inblock,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

ChildRun shell(const std::string& command) {
  return run_child({"/bin/sh", "-c", command});
}

// Writes the file's dirty pages out and drops all of its cached pages.
void drop_cache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

std::string make_file() {
  std::string path = dir + "/dunor-refresh-bench.XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    perror("mkstemp");
    exit(1);
  }
  std::vector<uint64_t> chunk((size_t{1} << 20) / 8);
  std::mt19937_64 rng(20261222);
  for (size_t i = 0; i < size_mib; ++i) {
    for (auto& w : chunk) w = rng();
    if (write(fd, chunk.data(), chunk.size() * 8) != static_cast<ssize_t>(chunk.size() * 8)) {
      perror("write");
      exit(1);
    }
  }
  fsync(fd);
  close(fd);
  return name.data();
}

void BM_RefreshBesideShellAndFloor(benchmark::State& state) {
  const std::string f = make_file();
  const std::string q = "'" + f + "'";
  for (auto _ : state) {
    drop_cache(f);
    ChildRun tool = run_child({DUNOR_REFRESH_BIN, f, "1"});
    drop_cache(f);
    ChildRun sh = shell("sha256sum " + q + " >/dev/null && dd if=" + q + " of=" + q +
                        " bs=1M conv=notrunc,fsync status=none && sha256sum " + q + " >/dev/null");
    drop_cache(f);
    ChildRun pass = shell("dd if=" + q + " of=" + q + " bs=1M conv=notrunc,fsync status=none");
    drop_cache(f);
    ChildRun cold = shell("dd if=" + q + " of=/dev/null bs=1M status=none");
    if (tool.status || sh.status || pass.status || cold.status) {
      state.SkipWithError("a contender failed");
      break;
    }
    const double floor = pass.seconds + cold.seconds;
    const double bytes = static_cast<double>(size_mib) * (1 << 20);
    const double rss = static_cast<double>(tool.max_rss_kib) * 1024;
    state.SetIterationTime(tool.seconds);
    state.counters["tool_s"] = tool.seconds;
    state.counters["shell_s"] = sh.seconds;
    state.counters["dd_pass_s"] = pass.seconds;
    state.counters["cold_read_s"] = cold.seconds;
    state.counters["tool_per_shell"] = tool.seconds / sh.seconds;
    state.counters["tool_per_floor"] = tool.seconds / floor;
    state.counters["peak_rss_MiB"] = rss / (1 << 20);
    state.counters["rss_per_limit"] = rss / (2 * bytes + 16.0 * (1 << 20));
    // 2 when the verification read, too, came from the disk.
    const double disk_reads = static_cast<double>(tool.input_blocks) * 512 / bytes;
    state.counters["tool_disk_reads"] = disk_reads;
    fprintf(stderr,
            "%zu MiB: tool %.2f s, shell %.2f s (ratio %.3f, target <= 0.3), floor %.2f s = dd "
            "pass %.2f + cold read %.2f (ratio %.3f, target <= 1.5), peak RSS %.1f MiB (%.3f "
            "of 2*size+16 MiB, target <= 1), file read from the disk %.2f times\n",
            size_mib, tool.seconds, sh.seconds, tool.seconds / sh.seconds, floor, pass.seconds,
            cold.seconds, tool.seconds / floor, rss / (1 << 20),
            rss / (2 * bytes + 16.0 * (1 << 20)), disk_reads);
  }
  unlink(f.c_str());
}
BENCHMARK(BM_RefreshBesideShellAndFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
