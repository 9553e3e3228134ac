// disk_model_check: holds the disk model to its own arithmetic, through a
// file system that lies on it (ext4 on a loop device on the model's disk).
//
//   disk_model_check [--seq-mib=N] [--random-mib=M] [--reads=R] [--seed=S] STATS DIR
//
// STATS is the model's stats file (its parameters are read from there), DIR
// a directory of the file system on the model. Two checks, each printed with
// the expected and the measured figure and passed within 5 %:
//   sequential  a file of N MiB (default 64) written fresh, which the file
//               system must have laid out contiguously (FIEMAP), read with
//               O_DIRECT in 1 MiB reads: its size over the transfer rate at
//               its place on the disk; and read again buffered, its pages
//               dropped first, with the kernel's read-ahead
//   random      R reads (default 50) of 4 KiB with O_DIRECT at random
//               offsets of a file of M MiB (default 1024, or a quarter of
//               the disk when that is less): each the seek
//               from where the last ended, half a rotation and its transfer,
//               on average. What the reads take beyond the model's time is
//               the host's turnaround per request (FUSE, the loop device,
//               the file system), printed apart
// Each check also gives what the model counted meanwhile (requests, seeks).
// The files are removed at the end. Status 0 when both pass, 1 when one does
// not, 2 when a check cannot be made. The seed of the random offsets is
// printed; --seed=S repeats one.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "disk_cost.h"

namespace {

using dunor::disk_model::DiskParams;

constexpr const char* kName = "disk_model_check";
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kBlock = 4096;
constexpr double kTolerance = 0.05;

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A buffer aligned for O_DIRECT.
class Aligned {
 public:
  explicit Aligned(size_t size) : size_(size) {
    if (posix_memalign(&p_, kBlock, size) != 0) p_ = nullptr;
  }
  ~Aligned() { free(p_); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  uint8_t* get() const { return static_cast<uint8_t*>(p_); }
  size_t size() const { return size_; }

 private:
  void* p_ = nullptr;
  size_t size_;
};

// The model's counters and parameters, as its stats file gives them.
std::map<std::string, double> read_stats(const std::string& path) {
  std::map<std::string, double> values;
  std::ifstream in(path);
  std::string name;
  double value;
  while (in >> name >> value) values[name] = value;
  return values;
}

bool params_of(const std::map<std::string, double>& s, DiskParams* p) {
  for (const char* key :
       {"capacity", "seek_min_ms", "seek_max_ms", "rpm", "outer_mbps", "inner_mbps"})
    if (!s.count(key)) return false;
  p->capacity = static_cast<uint64_t>(s.at("capacity"));
  p->seek_min_s = s.at("seek_min_ms") / 1e3;
  p->seek_max_s = s.at("seek_max_ms") / 1e3;
  p->rpm = s.at("rpm");
  p->outer_rate = s.at("outer_mbps") * 1e6;
  p->inner_rate = s.at("inner_mbps") * 1e6;
  return true;
}

// What the model counted between two readings of its stats.
struct Served {
  double reads, writes, seeks, joined, late;
};

Served served_between(const std::map<std::string, double>& a,
                      const std::map<std::string, double>& b) {
  auto d = [&](const char* k) { return b.at(k) - a.at(k); };
  return {d("reads"), d("writes"), d("seeks"), d("joined"), d("late")};
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes a file of `bytes` bytes of pseudo-random data and syncs it.
bool write_file(const std::string& path, uint64_t bytes) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  std::vector<uint64_t> chunk(kMiB / 8);
  std::mt19937_64 rng(bytes);
  for (uint64_t done = 0; done < bytes; done += kMiB) {
    for (auto& w : chunk) w = rng();
    const size_t n = static_cast<size_t>(std::min(kMiB, bytes - done));
    if (write(fd.get(), chunk.data(), n) != static_cast<ssize_t>(n)) return false;
  }
  return fsync(fd.get()) == 0;
}

struct Extent {
  uint64_t logical, physical, length;
};

// The file's extents (FIEMAP, synced first), in logical order.
bool extents_of(int fd, std::vector<Extent>* out) {
  constexpr unsigned kBatch = 256;
  std::vector<uint8_t> buf(sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent));
  uint64_t start = 0;
  for (;;) {
    memset(buf.data(), 0, buf.size());
    auto* fm = reinterpret_cast<struct fiemap*>(buf.data());
    fm->fm_start = start;
    fm->fm_length = ~uint64_t{0} - start;
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = kBatch;
    if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0) return false;
    if (fm->fm_mapped_extents == 0) return true;
    for (unsigned i = 0; i < fm->fm_mapped_extents; ++i) {
      const struct fiemap_extent& e = fm->fm_extents[i];
      out->push_back({e.fe_logical, e.fe_physical, e.fe_length});
      start = e.fe_logical + e.fe_length;
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return true;
    }
  }
}

// The disk offset of the file's byte `at`, or UINT64_MAX where unmapped.
uint64_t physical_of(const std::vector<Extent>& extents, uint64_t at) {
  for (const Extent& e : extents)
    if (at >= e.logical && at < e.logical + e.length) return e.physical + (at - e.logical);
  return UINT64_MAX;
}

bool contiguous(const std::vector<Extent>& extents, uint64_t size) {
  uint64_t logical = 0;
  for (size_t i = 0; i < extents.size(); ++i) {
    if (extents[i].logical != logical) return false;
    if (i && extents[i].physical != extents[i - 1].physical + extents[i - 1].length) return false;
    logical += extents[i].length;
  }
  return logical >= size;
}

void report(const char* what, double expected, double measured, const Served& s, bool* ok) {
  const double ratio = measured / expected;
  const bool within = std::fabs(ratio - 1) <= kTolerance;
  const bool ms = expected < 0.1;
  const double scale = ms ? 1e3 : 1;
  printf(
      "%s: expected %.4f %s, measured %.4f %s, ratio %.3f (%s 5 %%); the model served %.0f "
      "reads, %.0f writes, %.0f seeks, %.0f joined to a stream, %.0f late\n",
      what, expected * scale, ms ? "ms" : "s", measured * scale, ms ? "ms" : "s", ratio,
      within ? "within" : "NOT within", s.reads, s.writes, s.seeks, s.joined, s.late);
  *ok = *ok && within;
}

struct Config {
  uint64_t seq_mib = 64;
  uint64_t random_mib = 0;  // 0: 1024, or a quarter of the disk when less
  int reads = 50;
  uint64_t seed = 0;
  double gap_s = 0;  // the model's stream gap
  std::string stats, dir;
};

// Reads [from, size) of `fd` in 1 MiB O_DIRECT reads; false on an error.
bool read_direct(int fd, uint64_t from, uint64_t size, const Aligned& buf) {
  for (uint64_t at = from; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    const ssize_t got = pread(fd, buf.get(), n, static_cast<off_t>(at));
    if (got <= 0) return false;
    at += static_cast<uint64_t>(got);
  }
  return true;
}

// Writes files of `size` bytes named `base`-1, -2, ... until the file
// system lays one out in one physical run (at most 8 tries; the misses stay
// until the end, so that the allocator moves on). Returns the name of the
// contiguous one, empty when none is, and adds every name written to
// `written`.
std::string write_contiguous(const std::string& base, uint64_t size,
                             std::vector<std::string>* written, std::vector<Extent>* extents) {
  for (int attempt = 1; attempt <= 8; ++attempt) {
    const std::string path = base + "-" + std::to_string(attempt);
    written->push_back(path);
    if (!write_file(path, size)) {
      fprintf(stderr, "%s: cannot write %s: %s\n", kName, path.c_str(), strerror(errno));
      return "";
    }
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    extents->clear();
    if (fd.get() >= 0 && extents_of(fd.get(), extents) && contiguous(*extents, size)) return path;
  }
  fprintf(stderr, "%s: no file of %" PRIu64 " bytes was laid out contiguously in 8 tries\n", kName,
          size);
  return "";
}

// Removes the named files.
void remove_all(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) unlink(p.c_str());
}

constexpr int kAttempts = 3;

// A sequential read whose stream was broken: another process's requests
// reached the disk meanwhile (seeks, writes), or the host stalled between
// two of its requests for longer than the model's gap (requests that did
// not join the stream, the first apart).
bool broken_stream(const Served& s) {
  return s.seeks > 0 || s.writes > 0 || s.joined + 1 < s.reads;
}

// Makes ready with `prepare` (untimed), times `run` and reports it beside
// `expected`; again (up to kAttempts in all) while it is not within the
// tolerance and what the model served meanwhile shows that something else
// came in between (`disturbed`). The last run decides. False in *io when
// either call fails.
template <typename Prepare, typename Run, typename Disturbed>
bool measure_undisturbed(const char* what, double expected, const std::string& stats,
                         Prepare prepare, Run run, Disturbed disturbed, bool* io) {
  bool ok = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (!prepare()) {
      *io = false;
      return false;
    }
    const auto before = read_stats(stats);
    const double t0 = now_seconds();
    if (!run()) {
      *io = false;
      return false;
    }
    const double seconds = now_seconds() - t0;
    const Served s = served_between(before, read_stats(stats));
    ok = true;
    report(what, expected, seconds, s, &ok);
    if (ok || !disturbed(s)) return ok;
    if (attempt < kAttempts)
      printf("%s: other requests or the host's stalls came in between; once more\n", what);
  }
  return ok;
}

// The sequential check; returns 2 when it cannot be made, else 0 or 1.
int check_sequential(const Config& c, const DiskParams& p) {
  const uint64_t size = c.seq_mib * kMiB;
  std::vector<std::string> written;
  std::vector<Extent> extents;
  const std::string path =
      write_contiguous(c.dir + "/disk-model-check-seq", size, &written, &extents);
  Fd fd(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_DIRECT | O_NOATIME | O_CLOEXEC));
  if (fd.get() < 0) {
    remove_all(written);
    return 2;
  }
  const uint64_t start = extents.front().physical;
  printf("sequential: a file of %" PRIu64 " MiB at disk offset %" PRIu64
         " (one run of %zu extent(s)), rate there %.1f MB/s\n",
         c.seq_mib, start, extents.size(),
         dunor::disk_model::rate_at(p, static_cast<double>(start)) / 1e6);
  sync();
  const double expected = dunor::disk_model::transfer_seconds(p, start + kBlock, size - kBlock);
  Aligned buf(kMiB);
  bool io = true;
  // Each time the file's first block brings the head to it; the rest is
  // one stream.
  auto first_block = [&] {
    return pread(fd.get(), buf.get(), kBlock, 0) == static_cast<ssize_t>(kBlock);
  };
  bool ok = measure_undisturbed(
      "sequential, O_DIRECT 1 MiB reads", expected, c.stats, first_block,
      [&] { return read_direct(fd.get(), kBlock, size, buf); }, broken_stream, &io);
  Fd cached(open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC));
  io = io && cached.get() >= 0;
  auto uncached_first_block = [&] {
    return first_block() && posix_fadvise(cached.get(), 0, 0, POSIX_FADV_DONTNEED) == 0;
  };
  auto read_buffered = [&] {
    bool done = true;
    for (uint64_t at = kBlock; done && at < size; at += kMiB)
      done = pread(cached.get(), buf.get(), std::min<uint64_t>(kMiB, size - at),
                   static_cast<off_t>(at)) > 0;
    return done;
  };
  ok = io &&
       measure_undisturbed("sequential, buffered with read-ahead", expected, c.stats,
                           uncached_first_block, read_buffered, broken_stream, &io) &&
       ok;
  remove_all(written);
  if (!io) {
    fprintf(stderr, "%s: cannot read %s: %s\n", kName, path.c_str(), strerror(errno));
    return 2;
  }
  return ok ? 0 : 1;
}

// Times of requests beside what the model's rule gives them.
struct Timed {
  double expected = 0, measured = 0, seek = 0, transfer = 0;
  int count = 0;
  bool io = true;
};

// One timed O_DIRECT read of the block at `at`, the head at *head before.
void timed_read(int fd, const std::vector<Extent>& extents, const DiskParams& p, uint64_t at,
                const Aligned& buf, uint64_t* head, Timed* t) {
  const uint64_t phys = physical_of(extents, at);
  t->expected += dunor::disk_model::request_seconds(p, *head, phys, kBlock);
  t->seek += dunor::disk_model::seek_seconds(p, *head, phys);
  t->transfer += dunor::disk_model::transfer_seconds(p, phys, kBlock);
  const double t0 = now_seconds();
  t->io =
      t->io && pread(fd, buf.get(), kBlock, static_cast<off_t>(at)) == static_cast<ssize_t>(kBlock);
  t->measured += now_seconds() - t0;
  ++t->count;
  *head = phys + kBlock;
}

// `reads` reads of random blocks among the first `size` bytes, the head at
// *head (the end of the last read, which the caller made) before them.
Timed random_reads(int fd, const std::vector<Extent>& extents, uint64_t size, const DiskParams& p,
                   int reads, std::mt19937_64& rng, uint64_t* head) {
  std::uniform_int_distribution<uint64_t> block(0, size / kBlock - 1);
  Aligned buf(kBlock);
  Timed t;
  for (int i = 0; t.io && i < reads; ++i)
    timed_read(fd, extents, p, block(rng) * kBlock, buf, head, &t);
  return t;
}

// The host's turnaround for a request on its own: reads of consecutive
// blocks, each after a pause longer than the model's gap, so that none
// joins a stream and each costs little more than its transfer; what they
// take beyond the model's time, on average.
Timed lone_reads(int fd, const std::vector<Extent>& extents, const DiskParams& p, double gap_s) {
  constexpr int kReads = 20;
  Aligned buf(kBlock);
  uint64_t head = 0;
  Timed first;
  timed_read(fd, extents, p, 0, buf, &head, &first);
  Timed t;
  t.io = first.io;
  const auto pause = std::chrono::duration<double>(gap_s + 2e-3);
  for (int i = 1; t.io && i <= kReads; ++i) {
    std::this_thread::sleep_for(pause);
    timed_read(fd, extents, p, static_cast<uint64_t>(i) * kBlock, buf, &head, &t);
  }
  return t;
}

// One round of the random check on the file mapped by `extents`: 0 when
// it passes, 1 when not, 2 when a read fails. *disturbed says whether other
// processes' requests reached the disk meanwhile.
int random_round(int fd, const std::vector<Extent>& extents, uint64_t size, const Config& c,
                 const DiskParams& p, std::mt19937_64& rng, bool* disturbed) {
  // A first read brings the head to a known place; the others are timed.
  uint64_t head = 0;
  const Timed first = random_reads(fd, extents, size, p, 1, rng, &head);
  const auto before = read_stats(c.stats);
  const Timed r = random_reads(fd, extents, size, p, c.reads, rng, &head);
  const Served s = served_between(before, read_stats(c.stats));
  const Timed lone = lone_reads(fd, extents, p, c.gap_s);
  if (!first.io || !r.io || !lone.io) return 2;
  *disturbed = s.reads != r.count || s.writes > 0;
  const double n = r.count;
  printf("random: %d reads of 4 KiB at random offsets of a file of %" PRIu64
         " MiB, expected per read %.3f ms = seek %.3f + rotation %.3f + transfer %.3f\n",
         r.count, c.random_mib, r.expected / n * 1e3, r.seek / n * 1e3,
         dunor::disk_model::rotation_seconds(p) * 1e3, r.transfer / n * 1e3);
  bool raw = true, net = true;
  report("random, mean of the reads", r.expected / n, r.measured / n, s, &raw);
  const double turnaround = (lone.measured - lone.expected) / lone.count;
  printf(
      "random: beyond the model's time the reads took %.1f us each; the host's turnaround "
      "for a request on its own, measured apart on %d lone reads, is %.1f us\n",
      (r.measured - r.expected) / n * 1e6, lone.count, turnaround * 1e6);
  report("random, mean of the reads less that turnaround", r.expected / n,
         r.measured / n - turnaround, s, &net);
  return raw || net ? 0 : 1;
}

// The random check; returns 2 when it cannot be made, else 0 or 1.
int check_random(const Config& c, const DiskParams& p) {
  const std::string path = c.dir + "/disk-model-check-random";
  const uint64_t size = c.random_mib * kMiB;
  if (!write_file(path, size)) {
    fprintf(stderr, "%s: cannot write %s: %s\n", kName, path.c_str(), strerror(errno));
    return 2;
  }
  Fd fd(open(path.c_str(), O_RDONLY | O_DIRECT | O_NOATIME | O_CLOEXEC));
  std::vector<Extent> extents;
  int result = 2;
  if (fd.get() >= 0 && extents_of(fd.get(), &extents)) {
    sync();
    printf("random: seed %" PRIu64 "\n", c.seed);
    std::mt19937_64 rng(c.seed);
    bool disturbed = true;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      result = random_round(fd.get(), extents, size, c, p, rng, &disturbed);
      if (result != 1 || !disturbed) break;
      if (attempt < kAttempts) printf("random: other requests came in between; once more\n");
    }
  }
  if (result == 2)
    fprintf(stderr, "%s: cannot read %s: %s\n", kName, path.c_str(), strerror(errno));
  unlink(path.c_str());
  return result;
}

bool parse(int argc, char** argv, Config* c) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* prefix) {
      return strtoull(a.c_str() + strlen(prefix), nullptr, 10);
    };
    if (a.rfind("--seq-mib=", 0) == 0) {
      c->seq_mib = value("--seq-mib=");
    } else if (a.rfind("--random-mib=", 0) == 0) {
      c->random_mib = value("--random-mib=");
    } else if (a.rfind("--reads=", 0) == 0) {
      c->reads = static_cast<int>(value("--reads="));
    } else if (a.rfind("--seed=", 0) == 0) {
      c->seed = value("--seed=");
    } else {
      words.push_back(a);
    }
  }
  if (words.size() != 2 || c->seq_mib < 2 || c->reads < 1) return false;
  c->stats = words[0];
  c->dir = words[1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  c.seed = std::random_device{}();
  if (!parse(argc, argv, &c)) {
    fprintf(stderr, "usage: %s [--seq-mib=N] [--random-mib=M] [--reads=R] [--seed=S] STATS DIR\n",
            kName);
    return 2;
  }
  DiskParams p;
  const auto stats = read_stats(c.stats);
  if (!params_of(stats, &p) || !stats.count("gap_us")) {
    fprintf(stderr, "%s: %s gives no model parameters\n", kName, c.stats.c_str());
    return 2;
  }
  c.gap_s = stats.at("gap_us") / 1e6;
  if (c.random_mib == 0)
    c.random_mib = std::max<uint64_t>(1, std::min(1024 * kMiB, p.capacity / 4) / kMiB);
  const int seq = check_sequential(c, p);
  const int random = check_random(c, p);
  return std::max(seq, random);
}
