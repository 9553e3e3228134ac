// Crash consistency of the refresh: the built dunor_refresh rewrites a file
// of 256 MiB (eight windows) with 3 passes and is killed with SIGKILL at
// random moments of its work (the first read and the passes, window by
// window, and the verification); after every kill the file holds exactly
// its original bytes and size, and it is still the same file (same inode,
// nothing else created beside it). A sparse file of the same size (data
// runs and holes at random, a preallocated range, a mode and an attribute
// of its own) goes through the same: after every kill its holes are holes,
// its extents the same physical blocks with the same flags (an unwritten
// extent stays unwritten), its mode and its attribute as they were, and its
// allocation too, but for the one attribute block that what a killed
// refresh keeps of the file for the next run may take.
//
// A rewrite in place writes only bytes the file already holds, so a write
// cut short anywhere still leaves the old bytes; what could lose data is a
// truncation, a re-creation, a write at a wrong offset, of a wrong buffer
// or into a hole.
//
// How far the tool has got is read from /proc: the bytes it has read and
// written so far (rchar and wchar of /proc/<pid>/io; it reads and writes
// little else), on a course of (passes + 2) times the file's data. Each kill
// is aimed at a random point of that course, its end included, and the tool
// is watched until it gets there and killed at once; every kill is counted
// under the phase the tool was seen in just before the signal (the first
// read before anything is written, the windows' rewriting, the
// verification). Where the kills land depends on how fast the machine is
// at that moment, so the counts per phase are reported, not required: the
// test fails only on a file that lost or changed a byte, a hole, its size,
// its inode, its mode or its attribute.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "support/sha256.h"

namespace {

class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dunor-crash-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    if (DIR* d = opendir(path_.c_str())) {
      while (struct dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
          unlink((path_ + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using Clock = std::chrono::steady_clock;

constexpr uint64_t FILE_SIZE = uint64_t{256} << 20;
constexpr int PASSES = 3;
// Kills aimed at each file, and the most time its kills may take (the
// first, watched run is not counted).
constexpr int KILLS_PER_FILE = 50;
constexpr double KILL_BUDGET_SECONDS = 120;

enum Phase { READ, REWRITE, VERIFY, OTHER, PHASE_COUNT };
constexpr const char* PHASE_NAMES[PHASE_COUNT] = {"first read", "windows", "verify", "between"};

// The output of a shell command.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

struct Seen {
  Phase phase = OTHER;
  uint64_t course = 0;  // bytes read and written so far
};

// Where process pid, which refreshes a file holding `data` bytes of data,
// is now as /proc shows it.
Seen seen_now(pid_t pid, uint64_t data) {
  Seen seen;
  const std::string io = read_text("/proc/" + std::to_string(pid) + "/io");
  const char* w = std::strstr(io.c_str(), "wchar:");
  const char* r = std::strstr(io.c_str(), "rchar:");
  if (!w || !r) return seen;
  const uint64_t wchar = std::strtoull(w + 6, nullptr, 10);
  const uint64_t rchar = std::strtoull(r + 6, nullptr, 10);
  seen.course = rchar + wchar;
  seen.phase = wchar == 0 ? READ : wchar < PASSES * data ? REWRITE : VERIFY;
  return seen;
}

// Starts the tool on path with PASSES passes; its output goes to out/err
// (or nowhere when empty).
pid_t start_tool(const std::string& path, const std::string& out, const std::string& err) {
  const std::string passes = std::to_string(PASSES);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    // Without a record: a run that finishes adds one (and its attribute
    // block), which is no part of the file's data and layout compared here.
    execl(DUNOR_REFRESH_BIN, "dunor_refresh", "--no-record", path.c_str(), passes.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The two files: every byte data, or data runs and holes at random.
enum class Shape { FULL, SPARSE };

class CrashConsistency : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    file_dir_ = std::make_unique<TempDir>();
    out_dir_ = std::make_unique<TempDir>();
    path_ = file_dir_->path() + "/archive.dunor";
    seed_ = dunor::test::test_seed("crash");
    std::mt19937_64 rng(seed_);
    original_.assign(FILE_SIZE, 0);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, FILE_SIZE), 0);
    // The runs of data: the whole file, or some 40 runs of up to 2 MiB at
    // block-aligned random places (the rest holes), and a preallocated
    // range of 4 MiB that reads as zeros.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    if (GetParam() == Shape::FULL) {
      runs.push_back({0, FILE_SIZE});
    } else {
      for (int i = 0; i < 40; ++i) {
        const uint64_t at = rng() % (FILE_SIZE / 4096) * 4096;
        runs.push_back({at, std::min<uint64_t>(FILE_SIZE - at, 1 + rng() % (2 << 20))});
      }
    }
    for (const auto& [at, length] : runs) {
      for (uint64_t i = 0; i < length; i += 8) {
        const uint64_t v = rng();
        std::memcpy(original_.data() + at + i, &v, std::min<uint64_t>(8, length - i));
      }
      for (uint64_t done = 0; done < length;) {
        const ssize_t n = pwrite(fd, original_.data() + at + done, length - done, at + done);
        ASSERT_GT(n, 0);
        done += n;
      }
    }
    if (GetParam() == Shape::SPARSE) {
      const off_t at = static_cast<off_t>(rng() % (FILE_SIZE / 4096 - 1024) * 4096);
      // Where the file system has no unwritten extents, the range is a hole.
      (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, at, 4 << 20);
      ASSERT_EQ(fchmod(fd, 0640), 0);
      ASSERT_EQ(fsetxattr(fd, "user.kept", "yes", 3, 0), 0) << strerror(errno);
    }
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    inode_ = st.st_ino;
    data_ = data_bytes();
    layout_ = layout();
    blocks_ = blocks();
    check_.resize(FILE_SIZE);
  }

  // The bytes of the file's data runs, holes and unwritten extents left out.
  uint64_t data_bytes() const {
    const int fd = open(path_.c_str(), O_RDONLY);
    uint64_t bytes = 0;
    for (off_t at = 0;;) {
      const off_t data = lseek(fd, at, SEEK_DATA);
      if (data < 0) break;
      at = lseek(fd, data, SEEK_HOLE);
      bytes += static_cast<uint64_t>(at - data);
    }
    close(fd);
    return bytes;
  }

  // What the file's holes, extents, mode and attributes are.
  std::string layout() const {
    return shell("stat -c '%a' '" + path_ + "'; filefrag -v '" + path_ +
                 "' | tail -n +2; getfattr -d --absolute-names '" + path_ + "'");
  }

  // The blocks the file takes (stat's st_blocks, 512 bytes each).
  uint64_t blocks() const {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) : 0;
  }

  // What a killed refresh kept of the file stays until the next run, in an
  // attribute that may take a block of its own (on ext4, where the inode
  // has no room left for it).
  bool holds_kept_state() const {
    return getxattr(path_.c_str(), "trusted.dunor.keep", nullptr, 0) >= 0 ||
           getxattr(path_.c_str(), "user.dunor.keep", nullptr, 0) >= 0;
  }

  // The file is the one written in SetUp: same inode, same size, same bytes,
  // same layout, and alone in its directory.
  void expect_intact(const std::string& when) {
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0) << when;
    ASSERT_EQ(st.st_ino, inode_) << when;
    ASSERT_EQ(static_cast<uint64_t>(st.st_size), FILE_SIZE) << when;
    int fd = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << when;
    uint64_t got = 0;
    while (got < FILE_SIZE) {
      const ssize_t n = read(fd, check_.data() + got, FILE_SIZE - got);
      if (n <= 0) break;
      got += n;
    }
    uint8_t extra;
    const ssize_t more = read(fd, &extra, 1);
    close(fd);
    ASSERT_EQ(got, FILE_SIZE) << when;
    ASSERT_EQ(more, 0) << when;
    ASSERT_TRUE(std::memcmp(check_.data(), original_.data(), FILE_SIZE) == 0)
        << when << ": the file's bytes changed (content seed " << seed_ << ")";
    ASSERT_EQ(layout(), layout_) << when << " (content seed " << seed_ << ")";
    struct statvfs fs;
    ASSERT_EQ(statvfs(path_.c_str(), &fs), 0);
    const uint64_t block = fs.f_bsize / 512;
    if (!holds_kept_state() || blocks() != blocks_ + block) {
      ASSERT_EQ(blocks(), blocks_) << when << " (content seed " << seed_ << ")";
    }
    ASSERT_EQ(dir_names(file_dir_->path()), std::vector<std::string>{"archive.dunor"}) << when;
  }

  std::unique_ptr<TempDir> file_dir_, out_dir_;
  std::string path_;
  uint64_t seed_ = 0;
  ino_t inode_ = 0;
  uint64_t data_ = 0;  // the bytes the refresh reads and writes in each of its passes over the file
  std::string layout_;
  uint64_t blocks_ = 0;
  std::vector<uint8_t> original_, check_;
};

TEST_P(CrashConsistency, SigkillAtRandomMomentsLeavesTheFileIntact) {
  // A watched run to completion: its exact output, and how long it takes.
  const std::string out = out_dir_->path() + "/out", err = out_dir_->path() + "/err";
  const auto t0 = Clock::now();
  pid_t pid = start_tool(path_, out, err);
  ASSERT_GT(pid, 0);
  int status = 0;
  uint64_t course_end = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    ASSERT_GE(r, 0);
    if (r == pid) break;
    course_end = std::max(course_end, seen_now(pid, data_).course);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double full_run = seconds_since(t0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(err);
  char hex[dunor::SHA256_HEX_SIZE];
  dunor::sha256_hex(original_.data(), FILE_SIZE, hex);
  EXPECT_EQ(read_text(out), path_ + ": " + std::to_string(FILE_SIZE) + " bytes, 3 passes, sha256 " +
                                hex + ", verified unchanged\n");
  EXPECT_EQ(read_text(err), "");
  expect_intact("after the watched run");
  std::cout << "watched run: " << full_run << " s, " << course_end << " bytes read and written\n";

  // Kills aimed at random points of the course.
  const uint64_t course = (PASSES + 2) * data_;
  std::mt19937_64 rng(seed_ ^ 0x9e3779b97f4a7c15u);
  std::array<int, PHASE_COUNT> seen{};
  int kills = 0, completed = 0;
  const auto kill_start = Clock::now();
  for (int aimed = 0; aimed < KILLS_PER_FILE && seconds_since(kill_start) < KILL_BUDGET_SECONDS;
       ++aimed) {
    const uint64_t goal = std::uniform_int_distribution<uint64_t>(0, course)(rng);
    pid = start_tool(path_, "", "");
    ASSERT_GT(pid, 0);
    Seen last_seen;
    bool exited = false;
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;  // it finished before getting there
        break;
      }
      last_seen = seen_now(pid, data_);
      if (last_seen.course >= goal) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!exited) {
      kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
      ++seen[last_seen.phase];
    } else {
      ++completed;
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expect_intact("after a kill aimed at byte " + std::to_string(goal) + " of " +
                  std::to_string(course) + ", seen in " + PHASE_NAMES[last_seen.phase] +
                  " at byte " + std::to_string(last_seen.course));
    if (HasFatalFailure()) return;
  }

  std::cout << "kills survived: " << kills << " (";
  for (int ph = 0; ph < PHASE_COUNT; ++ph)
    std::cout << (ph ? ", " : "") << PHASE_NAMES[ph] << " " << seen[ph];
  std::cout << "); runs that finished first: " << completed << "\n";
  RecordProperty("kills", kills);
  for (int ph = 0; ph < PHASE_COUNT; ++ph)
    RecordProperty(std::string("kills in ") + PHASE_NAMES[ph], seen[ph]);
}

INSTANTIATE_TEST_SUITE_P(Files, CrashConsistency, testing::Values(Shape::FULL, Shape::SPARSE),
                         [](const testing::TestParamInfo<Shape>& param_info) {
                           return std::string(param_info.param == Shape::FULL ? "Windows"
                                                                              : "Sparse");
                         });

}  // namespace
