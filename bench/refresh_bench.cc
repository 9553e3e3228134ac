// The refresh by the built dunor_refresh beside what a user would otherwise
// type and beside the I/O floor, all in the same run on the same files:
//
// BM_RefreshBesideShellAndFloor, a one-pass refresh of an N MiB file, the
// first one (no record: each window proven by a second read) and the next
// (the monthly one, each window proven against the record the first left):
//   shell  sha256sum f; dd if=f of=f bs=1M conv=notrunc,fsync; sha256sum f
//   floor  one read of the file with its cached pages dropped, that dd
//          pass, one more read with the pages dropped (what any refresh
//          with a verification read from the disk must at least spend)
//   digest  one openssl dgst -sha256 of the file from the page cache: the
//          CPU's share of a refresh, which the floor plus it bounds where
//          the disk is faster than one core's SHA-256
//   Every contender starts with the file's pages dropped from the cache, as
//   old data on a disk would be. The tool's peak memory and the blocks it
//   read from storage are taken from the kernel's account of the child
//   (rusage): reading the file from the disk three times (first) and twice
//   (monthly) shows that the second read and the verification read, too,
//   went to the medium.
// BM_RefreshWithinMemoryLimits, the same file refreshed within an address
//   space of 512 MiB (RLIMIT_AS, as prlimit --as=536870912 sets it) and in a
//   memory control group of its own limited to 256 MiB (a child of this
//   process's group; cgroup v2 memory.max where this machine's v2 hierarchy
//   has the memory controller, else the v1 memory.limit_in_bytes): each must
//   end with status 0; the group's peak use is reported.
// BM_WalkBesideShellLoop, a walk of F files of 4 KiB beside the shell loop
//   find T -type f -exec sh -c 'sha256sum "$1" && dd if="$1" of="$1" bs=1M
//   conv=notrunc,fsync status=none && sha256sum "$1"' _ {} \;
//   with the page cache dropped before each.
// BM_WalkWithRecordsBesideNoRecord, the same walk with records (read,
//   compared, written) beside --no-record, in turns, medians compared
//   (target within 1.1).
// BM_SparseBesideDigest, a sparse file of S MiB holding 1 MiB of data in 16
//   runs, beside openssl dgst -sha256 of the same file: the digest covers
//   the holes as zeros, so hashing them is the floor. The bytes the tool
//   wrote to storage (rusage) must be that 1 MiB.
//
//   refresh_bench [benchmark flags] [--size-mib=N] [--sparse-mib=S] [--walk-files=F]
//                 [--rounds=R] [--dir=D]
// N defaults to 512, S to 4096, F to 10000, R (the rounds of the first
// benchmark, whose median ratios are its figures) to 3; D to $TMPDIR, else /var/tmp (it
// should be the disk that is to be measured, not a memory file system).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

size_t size_mib = 512;
size_t sparse_mib = 4096;
size_t walk_files = 10000;
int rounds = 3;
std::string dir;

constexpr double MIB = 1 << 20;

struct ChildRun {
  double seconds;
  long max_rss_kib;
  long input_blocks;   // 512-byte blocks read from storage
  long output_blocks;  // 512-byte blocks written to storage
  int status;          // exit status, or 128 + signal
};

// How a child is to be started: with an address-space limit, in a cgroup.
struct ChildSetup {
  rlim_t address_space = 0;
  std::string cgroup_procs;  // a cgroup.procs file to enter
};

// Runs argv with standard output sent to /dev/null; times it and takes its
// peak resident set and block counts from wait4.
ChildRun run_child(std::vector<std::string> args, const ChildSetup& setup = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (!setup.cgroup_procs.empty()) {
      std::ofstream procs(setup.cgroup_procs);
      procs << getpid() << "\n";
      procs.flush();
      if (!procs) _exit(125);
    }
    if (setup.address_space) {
      const struct rlimit limit = {setup.address_space, setup.address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss, usage.ru_inblock,
          usage.ru_oublock, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

ChildRun shell(const std::string& command) {
  return run_child({"/bin/sh", "-c", command});
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

// Writes the file's dirty pages out and drops all of its cached pages.
void drop_cache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// Drops the whole page cache where this process may (root), else the
// pages of the files below `tree`, one by one.
void drop_all_caches(const std::string& tree) {
  sync();
  if (std::ofstream drop("/proc/sys/vm/drop_caches"); drop << "1\n" && drop.flush()) return;
  (void)system(("find " + quoted(tree) +
                " -type f -exec dd of=/dev/null if={} iflag=nocache count=0 status=none \\;")
                   .c_str());
}

std::string make_temp(const std::string& what) {
  std::string path = dir + "/dunor-refresh-bench-" + what + ".XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    perror("mkstemp");
    exit(1);
  }
  close(fd);
  return name.data();
}

// A file of `mib` MiB of random bytes.
std::string make_file(size_t mib) {
  const std::string path = make_temp("file");
  int fd = open(path.c_str(), O_WRONLY);
  std::vector<uint64_t> chunk((size_t{1} << 20) / 8);
  std::mt19937_64 rng(20261222);
  for (size_t i = 0; i < mib; ++i) {
    for (auto& w : chunk) w = rng();
    if (write(fd, chunk.data(), chunk.size() * 8) != static_cast<ssize_t>(chunk.size() * 8)) {
      perror("write");
      exit(1);
    }
  }
  fsync(fd);
  close(fd);
  return path;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Removes the file's refresh record, so that its next refresh is a first
// one.
void remove_record(const std::string& f) {
  (void)removexattr(f.c_str(), "user.dunor.refresh");
}

void BM_RefreshBesideShellAndFloor(benchmark::State& state) {
  const std::string f = make_file(size_mib);
  const std::string q = quoted(f);
  const double bytes = static_cast<double>(size_mib) * MIB;
  for (auto _ : state) {
    // Rounds of every contender in turn, so that each ratio compares runs
    // made at nearly the same moment of a shared machine; the medians of
    // the rounds' ratios are the figures. "first" is a refresh of a file
    // without a record (each window proven by a second read), "monthly"
    // the next one, against the record the first left.
    std::vector<double> first_per_shell, first_per_ref, monthly_per_shell, monthly_per_ref, first_s,
        monthly_s, first_per_floor;
    double rss = 0, first_reads = 0, monthly_reads = 0;
    for (int round = 0; round < rounds; ++round) {
      remove_record(f);
      drop_cache(f);
      ChildRun first = run_child({DUNOR_REFRESH_BIN, f, "1"});
      drop_cache(f);
      ChildRun monthly = run_child({DUNOR_REFRESH_BIN, f, "1"});
      drop_cache(f);
      ChildRun sh =
          shell("sha256sum " + q + " >/dev/null && dd if=" + q + " of=" + q +
                " bs=1M conv=notrunc,fsync status=none && sha256sum " + q + " >/dev/null");
      drop_cache(f);
      ChildRun cold1 = shell("dd if=" + q + " of=/dev/null bs=1M status=none");
      drop_cache(f);
      ChildRun pass = shell("dd if=" + q + " of=" + q + " bs=1M conv=notrunc,fsync status=none");
      drop_cache(f);
      ChildRun cold2 = shell("dd if=" + q + " of=/dev/null bs=1M status=none");
      // The CPU's share: one digest of the file, from the page cache (the
      // file read once to fill it).
      ChildRun fill = shell("cat " + q + " >/dev/null");
      ChildRun digest = shell("openssl dgst -sha256 " + q + " >/dev/null");
      if (first.status || monthly.status || sh.status || pass.status || cold1.status ||
          cold2.status || fill.status || digest.status) {
        state.SkipWithError("a contender failed");
        return;
      }
      const double floor = cold1.seconds + pass.seconds + cold2.seconds;
      const double reference = floor + digest.seconds;
      rss = std::max({rss, static_cast<double>(first.max_rss_kib) * 1024,
                      static_cast<double>(monthly.max_rss_kib) * 1024});
      first_reads = static_cast<double>(first.input_blocks) * 512 / bytes;
      monthly_reads = static_cast<double>(monthly.input_blocks) * 512 / bytes;
      first_s.push_back(first.seconds);
      monthly_s.push_back(monthly.seconds);
      first_per_shell.push_back(first.seconds / sh.seconds);
      monthly_per_shell.push_back(monthly.seconds / sh.seconds);
      first_per_ref.push_back(first.seconds / reference);
      monthly_per_ref.push_back(monthly.seconds / reference);
      first_per_floor.push_back(first.seconds / floor);
      fprintf(stderr,
              "%zu MiB, round %d: first refresh %.2f s, monthly refresh %.2f s, shell %.2f s, "
              "floor %.2f s = cold read %.2f + dd pass %.2f + cold read %.2f, one digest from "
              "the cache %.2f s; first per (floor + digest) %.3f, monthly %.3f; per shell %.3f "
              "and %.3f; read from the disk %.2f and %.2f times\n",
              size_mib, round + 1, first.seconds, monthly.seconds, sh.seconds, floor, cold1.seconds,
              pass.seconds, cold2.seconds, digest.seconds, first.seconds / reference,
              monthly.seconds / reference, first.seconds / sh.seconds, monthly.seconds / sh.seconds,
              first_reads, monthly_reads);
    }
    state.SetIterationTime(median(monthly_s));
    state.counters["first_per_shell"] = median(first_per_shell);
    state.counters["monthly_per_shell"] = median(monthly_per_shell);
    state.counters["first_per_floor_digest"] = median(first_per_ref);
    state.counters["monthly_per_floor_digest"] = median(monthly_per_ref);
    state.counters["peak_rss_MiB"] = rss / MIB;
    // 3 and 2 when the second read and the verification read came from the
    // disk.
    state.counters["first_disk_reads"] = first_reads;
    state.counters["monthly_disk_reads"] = monthly_reads;
    fprintf(stderr,
            "%zu MiB, median of %d rounds: per (floor + one digest) first %.3f (target <= 1.00), "
            "monthly %.3f (target <= 0.60); per shell first %.3f, monthly %.3f (target <= "
            "0.30); first per floor %.3f; peak RSS %.1f MiB (target < 256)\n",
            size_mib, rounds, median(first_per_ref), median(monthly_per_ref),
            median(first_per_shell), median(monthly_per_shell), median(first_per_floor), rss / MIB);
  }
  unlink(f.c_str());
}
BENCHMARK(BM_RefreshBesideShellAndFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A memory control group below this process's own, limited to `limit`
// bytes; removed with the object. Not ok() where none can be made here.
class MemoryGroup {
 public:
  explicit MemoryGroup(uint64_t limit) {
    std::ifstream self("/proc/self/cgroup");
    std::string line, v1, v2;
    while (std::getline(self, line)) {
      if (line.rfind("0::", 0) == 0) v2 = line.substr(3);
      const size_t colon = line.find(':');
      const size_t second = line.find(':', colon + 1);
      if (colon != std::string::npos && second != std::string::npos &&
          line.substr(colon + 1, second - colon - 1) == "memory")
        v1 = line.substr(second + 1);
    }
    const std::string name = "/dunor-refresh-bench-" + std::to_string(getpid());
    for (const std::string& root :
         {std::string("/sys/fs/cgroup"), std::string("/sys/fs/cgroup/unified")}) {
      std::ifstream controllers(root + v2 + "/cgroup.controllers");
      std::string words;
      std::getline(controllers, words);
      if (!v2.empty() && (" " + words + " ").find(" memory ") != std::string::npos &&
          try_make(root + v2 + name, "memory.max", "memory.peak", limit))
        return;
    }
    if (!v1.empty())
      (void)try_make("/sys/fs/cgroup/memory" + v1 + name, "memory.limit_in_bytes",
                     "memory.max_usage_in_bytes", limit);
  }
  ~MemoryGroup() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  bool ok() const { return !path_.empty(); }
  std::string procs() const { return path_ + "/cgroup.procs"; }
  const std::string& kind() const { return kind_; }
  double peak_mib() const {
    std::ifstream peak(path_ + "/" + peak_file_);
    double bytes = -1;
    peak >> bytes;
    return bytes / MIB;
  }

 private:
  bool try_make(const std::string& path, const char* limit_file, const char* peak_file,
                uint64_t limit) {
    if (mkdir(path.c_str(), 0755) != 0) return false;
    std::ofstream out(path + "/" + limit_file);
    out << limit << "\n";
    out.flush();
    if (!out) {
      rmdir(path.c_str());
      return false;
    }
    path_ = path;
    peak_file_ = peak_file;
    kind_ = std::string(limit_file) == "memory.max" ? "cgroup v2 memory.max"
                                                    : "cgroup v1 memory.limit_in_bytes";
    return true;
  }
  std::string path_, peak_file_, kind_;
};

void BM_RefreshWithinMemoryLimits(benchmark::State& state) {
  const std::string f = make_file(size_mib);
  for (auto _ : state) {
    drop_cache(f);
    ChildSetup limited;
    limited.address_space = rlim_t{512} << 20;
    ChildRun as = run_child({DUNOR_REFRESH_BIN, f, "1"}, limited);
    state.counters["as_512MiB_status"] = as.status;
    state.counters["as_512MiB_peak_rss_MiB"] = static_cast<double>(as.max_rss_kib) / 1024;
    fprintf(stderr, "%zu MiB within an address space of 512 MiB: status %d, peak RSS %.1f MiB\n",
            size_mib, as.status, static_cast<double>(as.max_rss_kib) / 1024);
    MemoryGroup group(uint64_t{256} << 20);
    if (!group.ok()) {
      fprintf(stderr, "no memory control group can be made here\n");
    } else {
      drop_cache(f);
      ChildSetup grouped;
      grouped.cgroup_procs = group.procs();
      ChildRun cg = run_child({DUNOR_REFRESH_BIN, f, "1"}, grouped);
      state.counters["cgroup_256MiB_status"] = cg.status;
      state.counters["cgroup_peak_MiB"] = group.peak_mib();
      fprintf(stderr,
              "%zu MiB in a memory group of 256 MiB (%s): status %d (137 would be the kernel's "
              "kill), group's peak %.1f MiB (page cache included), peak RSS %.1f MiB\n",
              size_mib, group.kind().c_str(), cg.status, group.peak_mib(),
              static_cast<double>(cg.max_rss_kib) / 1024);
      if (cg.status) state.SkipWithError("the refresh in the memory group failed");
    }
    if (as.status) state.SkipWithError("the refresh within the address space failed");
  }
  unlink(f.c_str());
}
BENCHMARK(BM_RefreshWithinMemoryLimits)->Iterations(1)->Unit(benchmark::kSecond);

// A fresh tree of walk_files files of 4 KiB, a thousand to a directory.
std::string make_small_tree() {
  const std::string tree = make_temp("tree");
  unlink(tree.c_str());
  mkdir(tree.c_str(), 0755);
  std::mt19937_64 rng(7);
  std::vector<uint64_t> bytes(4096 / 8);
  for (size_t i = 0; i < walk_files; ++i) {
    const std::string sub = tree + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0) mkdir(sub.c_str(), 0755);
    for (auto& w : bytes) w = rng();
    const std::string f = sub + "/f" + std::to_string(i);
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, bytes.data(), 4096) != 4096) {
      perror("write");
      exit(1);
    }
    close(fd);
  }
  return tree;
}

void BM_WalkBesideShellLoop(benchmark::State& state) {
  const std::string tree = make_small_tree();
  const std::string q = quoted(tree);
  for (auto _ : state) {
    drop_all_caches(tree);
    ChildRun walk = run_child({DUNOR_REFRESH_BIN, tree, "1"});
    drop_all_caches(tree);
    ChildRun loop = shell("find " + q +
                          " -type f -exec sh -c 'sha256sum \"$1\" >/dev/null && dd if=\"$1\" "
                          "of=\"$1\" bs=1M conv=notrunc,fsync status=none && sha256sum \"$1\" "
                          ">/dev/null' _ {} \\;");
    if (walk.status || loop.status) {
      state.SkipWithError("a contender failed");
      break;
    }
    state.SetIterationTime(walk.seconds);
    state.counters["walk_s"] = walk.seconds;
    state.counters["loop_s"] = loop.seconds;
    state.counters["walk_per_loop"] = walk.seconds / loop.seconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(walk.max_rss_kib) / 1024;
    fprintf(stderr,
            "walk of %zu files of 4 KiB: %.2f s, shell loop %.2f s (ratio %.3f, target <= 0.10), "
            "peak RSS %.1f MiB\n",
            walk_files, walk.seconds, loop.seconds, walk.seconds / loop.seconds,
            static_cast<double>(walk.max_rss_kib) / 1024);
  }
  (void)system(("rm -rf " + q).c_str());
}
BENCHMARK(BM_WalkBesideShellLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The cost of the records: the same walk with records (each file's record
// read, compared and written again, as in every run after the first)
// beside --no-record, ROUNDS of each in turn, the page cache dropped before
// each run; the ratio of the medians. The first run with records, which
// adds every record, is reported apart.
void BM_WalkWithRecordsBesideNoRecord(benchmark::State& state) {
  constexpr int ROUNDS = 5;
  const std::string tree = make_small_tree();
  for (auto _ : state) {
    drop_all_caches(tree);
    const ChildRun first = run_child({DUNOR_REFRESH_BIN, tree});
    std::vector<double> with, without;
    bool failed = first.status != 0;
    for (int round = 0; round < ROUNDS && !failed; ++round) {
      drop_all_caches(tree);
      const ChildRun plain = run_child({DUNOR_REFRESH_BIN, "--no-record", tree});
      drop_all_caches(tree);
      const ChildRun recorded = run_child({DUNOR_REFRESH_BIN, tree});
      failed = plain.status != 0 || recorded.status != 0;
      without.push_back(plain.seconds);
      with.push_back(recorded.seconds);
    }
    if (failed) {
      state.SkipWithError("a walk failed");
      break;
    }
    std::sort(with.begin(), with.end());
    std::sort(without.begin(), without.end());
    const double w = with[ROUNDS / 2], n = without[ROUNDS / 2];
    state.SetIterationTime(w);
    state.counters["records_s"] = w;
    state.counters["no_record_s"] = n;
    state.counters["records_per_no_record"] = w / n;
    state.counters["first_records_s"] = first.seconds;
    fprintf(stderr,
            "walk of %zu files of 4 KiB with records: %.2f s, with --no-record %.2f s (ratio "
            "%.3f, target <= 1.10; medians of %d); the first run, adding the records: %.2f s\n",
            walk_files, w, n, w / n, ROUNDS, first.seconds);
  }
  (void)system(("rm -rf " + quoted(tree)).c_str());
}
BENCHMARK(BM_WalkWithRecordsBesideNoRecord)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_SparseBesideDigest(benchmark::State& state) {
  const std::string f = make_temp("sparse");
  const off_t size = static_cast<off_t>(sparse_mib) << 20;
  {
    int fd = open(f.c_str(), O_WRONLY);
    if (fd < 0 || ftruncate(fd, size) != 0) {
      perror("ftruncate");
      exit(1);
    }
    std::vector<uint64_t> run((64 << 10) / 8);
    std::mt19937_64 rng(16);
    for (int i = 0; i < 16; ++i) {
      for (auto& w : run) w = rng();
      const off_t at = size / 16 * i + (size / 32) / 4096 * 4096;
      if (pwrite(fd, run.data(), 64 << 10, at) != (64 << 10)) {
        perror("pwrite");
        exit(1);
      }
    }
    fsync(fd);
    close(fd);
  }
  const std::string q = quoted(f);
  for (auto _ : state) {
    drop_cache(f);
    ChildRun tool = run_child({DUNOR_REFRESH_BIN, f, "1"});
    drop_cache(f);
    ChildRun digest = shell("openssl dgst -sha256 " + q + " >/dev/null");
    if (tool.status || digest.status) {
      state.SkipWithError("a contender failed");
      break;
    }
    const double written_mib = static_cast<double>(tool.output_blocks) * 512 / MIB;
    state.SetIterationTime(tool.seconds);
    state.counters["tool_s"] = tool.seconds;
    state.counters["digest_s"] = digest.seconds;
    state.counters["tool_per_digest"] = tool.seconds / digest.seconds;
    state.counters["written_MiB"] = written_mib;
    fprintf(stderr,
            "sparse %zu MiB holding 1 MiB: tool %.2f s, openssl dgst %.2f s (ratio %.3f, target "
            "<= 1.2), written to storage %.3f MiB (target 1), peak RSS %.1f MiB\n",
            sparse_mib, tool.seconds, digest.seconds, tool.seconds / digest.seconds, written_mib,
            static_cast<double>(tool.max_rss_kib) / 1024);
  }
  unlink(f.c_str());
}
BENCHMARK(BM_SparseBesideDigest)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmp = getenv("TMPDIR");
  dir = tmp && *tmp ? tmp : "/var/tmp";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--size-mib=", 11) == 0) {
      size_mib = strtoul(argv[i] + 11, nullptr, 10);
    } else if (strncmp(argv[i], "--sparse-mib=", 13) == 0) {
      sparse_mib = strtoul(argv[i] + 13, nullptr, 10);
    } else if (strncmp(argv[i], "--walk-files=", 13) == 0) {
      walk_files = strtoul(argv[i] + 13, nullptr, 10);
    } else if (strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, atoi(argv[i] + 9));
    } else if (strncmp(argv[i], "--dir=", 6) == 0) {
      dir = argv[i] + 6;
    } else {
      fprintf(stderr,
              "usage: %s [benchmark flags] [--size-mib=N] [--sparse-mib=S] [--walk-files=F] "
              "[--rounds=R] [--dir=D]\n",
              argv[0]);
      return 1;
    }
  }
  if (size_mib == 0) size_mib = 1;
  if (sparse_mib < 32) sparse_mib = 32;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
