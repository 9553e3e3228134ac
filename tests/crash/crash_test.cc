// Crash consistency of the refresh: the built dunor_refresh rewrites a file
// of 256 MiB with 3 passes and is killed with SIGKILL at random moments in
// every phase of its work (the first read, each pass, the verification);
// after every kill the file holds exactly its original bytes and size, and
// it is still the same file (same inode, nothing else created beside it).
//
// A rewrite in place writes only bytes the file already holds, so a write
// cut short anywhere still leaves the old bytes; what could lose data is a
// truncation, a re-creation, a write at a wrong offset or of a wrong buffer.
//
// Where the tool is at a given moment is read from /proc: the descriptor it
// holds on the file (its offset; one descriptor, read and write, for the
// whole refresh) and the bytes it has written so far (wchar of /proc/<pid>/io; it writes nothing
// else before its result line). It reads and writes a piece per call, so the offset moves as it
// works. Each kill is aimed at a phase and a random byte offset within it, the end of the phase
// included (the pass's fsync, the closing digest): the tool is watched until it gets there and
// killed at once. The phases take turns, so each gets its share of the kills; every kill is counted
// under the phase the tool was seen in just before the signal. Where the kills land depends on how
// fast the machine is at that moment, so the counts per phase are reported, not required: the test
// fails only on a file that lost or changed a byte, its size or its inode.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "support/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t FILE_SIZE = uint64_t{256} << 20;
constexpr int PASSES = 3;
// Kills aimed at each of the five phases, and the most time the kills may
// take in all (the first, watched run is not counted); the phases take
// turns, so a budget that runs out still leaves each with its share.
constexpr int KILLS_PER_PHASE = 10;
constexpr double KILL_BUDGET_SECONDS = 120;

enum Phase { READ, PASS1, PASS2, PASS3, VERIFY, OTHER, PHASE_COUNT };
constexpr const char* PHASE_NAMES[PHASE_COUNT] = {"read",   "pass 1", "pass 2",
                                                  "pass 3", "verify", "between"};
constexpr int AIMED_PHASES = 5;  // READ to VERIFY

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

struct Seen {
  Phase phase = OTHER;
  uint64_t pos = 0;    // offset of the tool's descriptor on the file
  uint64_t wchar = 0;  // bytes the tool has written
};

// Where process pid, which refreshes `path`, is now as /proc shows it; OTHER
// when it holds no descriptor on the file or cannot be read.
Seen seen_now(pid_t pid, const std::string& path) {
  Seen seen;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const std::string& fd : dir_names(proc + "/fd")) {
    char target[4096];
    const ssize_t n = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path != target) continue;
    // The offset before the bytes written: both only grow within a pass, so
    // read in this order the difference never runs ahead of the pass.
    const std::string info = read_text(proc + "/fdinfo/" + fd);
    const std::string io = read_text(proc + "/io");
    const char* f = std::strstr(info.c_str(), "flags:");
    const char* p = std::strstr(info.c_str(), "pos:");
    const char* w = std::strstr(io.c_str(), "wchar:");
    const char* rc = std::strstr(io.c_str(), "rchar:");
    if (!f || !p || !w || !rc) return seen;
    const uint64_t rchar = std::strtoull(rc + 6, nullptr, 10);
    const unsigned long flags = std::strtoul(f + 6, nullptr, 8);
    seen.pos = std::strtoull(p + 4, nullptr, 10);
    seen.wchar = std::strtoull(w + 6, nullptr, 10);
    // One descriptor, read and write, serves the whole refresh: nothing
    // written yet is the read; every pass written and the offset back within
    // the file, or the file read twice, is the verification; anything else a
    // pass.
    const unsigned long mode = flags & O_ACCMODE;
    const bool all_written = seen.wchar >= PASSES * FILE_SIZE;
    const bool reading =
        mode == O_RDONLY ||
        (mode == O_RDWR &&
         (seen.wchar == 0 || (all_written && (seen.pos < FILE_SIZE || rchar >= 2 * FILE_SIZE))));
    if (reading) {
      seen.phase = seen.wchar == 0 ? READ : seen.wchar >= PASSES * FILE_SIZE ? VERIFY : OTHER;
    } else if (mode == O_WRONLY || mode == O_RDWR) {
      // Pass k has written (k - 1) whole files before the bytes at its offset.
      const uint64_t pass = seen.wchar >= seen.pos ? (seen.wchar - seen.pos) / FILE_SIZE + 1 : 0;
      if (pass >= 1 && pass <= PASSES) seen.phase = static_cast<Phase>(PASS1 + pass - 1);
    }
    return seen;
  }
  const std::string io = read_text(proc + "/io");
  if (const char* w = std::strstr(io.c_str(), "wchar:"))
    seen.wchar = std::strtoull(w + 6, nullptr, 10);
  return seen;
}

// How far the tool has got, on a course of five files' length: the read
// (0 to FILE_SIZE), pass k (k * FILE_SIZE to (k + 1) * FILE_SIZE), the
// verification (from 4 * FILE_SIZE). Between two phases it stands at the end
// of the earlier one. `known` is where it was seen before: it only moves
// forward, and after the read only wchar tells that the read is over.
uint64_t course(const Seen& s, uint64_t known) {
  uint64_t at = known;
  switch (s.phase) {
    case READ:
      at = s.pos;
      break;
    case PASS1:
    case PASS2:
    case PASS3:
      at = (1 + s.phase - PASS1) * FILE_SIZE + s.pos;
      break;
    case VERIFY:
      at = 4 * FILE_SIZE + s.pos;
      break;
    default:
      if (s.wchar > 0) at = (1 + s.wchar / FILE_SIZE) * FILE_SIZE;
      break;
  }
  return std::max(at, known);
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
    execl(DUNOR_REFRESH_BIN, "dunor_refresh", path.c_str(), passes.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    file_dir_ = std::make_unique<TempDir>();
    out_dir_ = std::make_unique<TempDir>();
    path_ = file_dir_->path() + "/archive.dunor";
    seed_ = dunor::test::test_seed("crash");
    std::mt19937_64 rng(seed_);
    original_.resize(FILE_SIZE);
    for (uint64_t i = 0; i < FILE_SIZE; i += 8) {
      const uint64_t v = rng();
      std::memcpy(original_.data() + i, &v, 8);
    }
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    for (uint64_t done = 0; done < FILE_SIZE;) {
      const ssize_t n = write(fd, original_.data() + done, FILE_SIZE - done);
      ASSERT_GT(n, 0);
      done += n;
    }
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    inode_ = st.st_ino;
    check_.resize(FILE_SIZE);
  }

  // The file is the one written in SetUp: same inode, same size, same bytes,
  // and alone in its directory.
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
    ASSERT_EQ(dir_names(file_dir_->path()), std::vector<std::string>{"archive.dunor"}) << when;
  }

  std::unique_ptr<TempDir> file_dir_, out_dir_;
  std::string path_;
  uint64_t seed_ = 0;
  ino_t inode_ = 0;
  std::vector<uint8_t> original_, check_;
};

TEST_F(CrashConsistency, SigkillAtRandomMomentsLeavesTheFileIntact) {
  // A watched run to completion: its exact output, and when each phase is.
  const std::string out = out_dir_->path() + "/out", err = out_dir_->path() + "/err";
  std::array<double, PHASE_COUNT> first{}, last{};
  first.fill(-1);
  const auto t0 = Clock::now();
  pid_t pid = start_tool(path_, out, err);
  ASSERT_GT(pid, 0);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    ASSERT_GE(r, 0);
    if (r == pid) break;
    const Phase ph = seen_now(pid, path_).phase;
    const double t = seconds_since(t0);
    if (first[ph] < 0) first[ph] = t;
    last[ph] = t;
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
  std::cout << "watched run: " << full_run << " s;";
  for (int ph = 0; ph < AIMED_PHASES; ++ph) {
    if (first[ph] < 0)
      std::cout << " " << PHASE_NAMES[ph] << " not seen;";
    else
      std::cout << " " << PHASE_NAMES[ph] << " " << first[ph] << "-" << last[ph] << " s;";
  }
  std::cout << "\n";

  // Kills aimed at a random offset of each phase in turn.
  std::mt19937_64 rng(seed_ ^ 0x9e3779b97f4a7c15u);
  std::array<int, PHASE_COUNT> seen{};
  int kills = 0, completed = 0, aimed = 0;
  const auto kill_start = Clock::now();
  while (aimed < AIMED_PHASES * KILLS_PER_PHASE &&
         seconds_since(kill_start) < KILL_BUDGET_SECONDS) {
    const int target = aimed++ % AIMED_PHASES;
    const uint64_t offset = std::uniform_int_distribution<uint64_t>(0, FILE_SIZE)(rng);
    const uint64_t goal = static_cast<uint64_t>(target) * FILE_SIZE + offset;
    pid = start_tool(path_, "", "");
    ASSERT_GT(pid, 0);
    uint64_t at = 0;
    Seen last_seen;
    bool exited = false;
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;  // it finished before getting there
        break;
      }
      last_seen = seen_now(pid, path_);
      at = course(last_seen, at);
      if (at >= goal) break;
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
    expect_intact("after a kill aimed at " + std::string(PHASE_NAMES[target]) + " offset " +
                  std::to_string(offset) + ", seen in " + PHASE_NAMES[last_seen.phase] +
                  " at offset " + std::to_string(last_seen.pos));
    if (HasFatalFailure()) return;
  }

  std::cout << "kills survived: " << kills << " (";
  for (int ph = 0; ph < PHASE_COUNT; ++ph)
    std::cout << (ph ? ", " : "") << PHASE_NAMES[ph] << " " << seen[ph];
  std::cout << "); runs that finished first: " << completed << "\n";
  RecordProperty("kills", kills);
  for (int ph = 0; ph < AIMED_PHASES; ++ph)
    RecordProperty(std::string("kills in ") + PHASE_NAMES[ph], seen[ph]);
}

}  // namespace
