// The disk model as the benchmarks meet it: the built disk_model serving an
// image over a real FUSE mount, with a loop device and ext4 on it. What is
// checked is what it serves and what it counts, never how long it takes.
// Needs root (FUSE mounts, loop devices); skipped without it.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../testing/disk_model/disk_cost.h"

namespace {

#ifdef DISK_MODEL_BIN
constexpr const char* kModel = DISK_MODEL_BIN;
#else
constexpr const char* kModel = nullptr;
#endif

// Why the model cannot be mounted here, or empty.
std::string unavailable() {
  if (!kModel) return "disk_model was not built (no libfuse3)";
  if (geteuid() != 0) return "needs root (FUSE mounts, loop devices)";
  const int fd = open("/dev/fuse", O_RDWR);
  if (fd < 0) return std::string("cannot open /dev/fuse: ") + strerror(errno);
  close(fd);
  return "";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int run(const std::string& command) {
  return system(command.c_str());
}

// A temporary directory with an image of `size` bytes, and the model
// serving it at <dir>/mnt with the model options `options`; stopped
// (SIGTERM, as a user would end it) and removed on destruction.
class Model {
 public:
  Model(uint64_t size, const std::string& options) {
    char name[] = "/tmp/disk-model-test.XXXXXX";
    if (!mkdtemp(name)) return;
    dir_ = name;
    const int fd = open(image().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    const bool sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    if (!sized) return;
    mkdir((dir_ + "/mnt").c_str(), 0755);
    status_ = start(options);
  }
  ~Model() {
    if (pid_ > 0) stop();
    if (!dir_.empty()) run("rm -rf '" + dir_ + "'");
  }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Empty once mounted, else what went wrong.
  const std::string& status() const { return status_; }
  std::string image() const { return dir_ + "/image"; }
  std::string disk() const { return dir_ + "/mnt/disk"; }
  std::string dir() const { return dir_; }
  std::string log() const { return slurp(dir_ + "/log"); }
  pid_t pid() const { return pid_; }

  std::map<std::string, double> stats() const {
    std::map<std::string, double> v;
    std::istringstream in(slurp(dir_ + "/mnt/stats"));
    std::string k;
    double x;
    while (in >> k >> x) v[k] = x;
    return v;
  }

  // Ends the model as a user would and returns its wait status.
  int stop() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    umount2((dir_ + "/mnt").c_str(), MNT_DETACH);  // left behind only if it failed
    return st;
  }

 private:
  std::string start(const std::string& options) {
    const std::string log = dir_ + "/log";
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      execl(kModel, kModel, "-f", "-o", options.c_str(), image().c_str(), (dir_ + "/mnt").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      struct stat st;
      if (stat((dir_ + "/mnt/stats").c_str(), &st) == 0) return "";
      int ws;
      if (waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        return "the model ended: " + slurp(log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "the model did not mount";
  }

  std::string dir_, status_ = "no image";
  pid_t pid_ = -1;
};

// Fast parameters: the accounting is the same, the waits are short.
const char* kFast = "seek_min_ms=0.01,seek_max_ms=0.1,rpm=600000,outer_mbps=20000,inner_mbps=10000";

#define SKIP_WITHOUT_MODEL()                                                      \
  do {                                                                            \
    if (const std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

TEST(DiskModel, ServesTheImageAndCountsEveryRequest) {
  SKIP_WITHOUT_MODEL();
  constexpr uint64_t kSize = 64 << 20;
  Model m(kSize, kFast);
  ASSERT_EQ(m.status(), "");
  struct stat st;
  ASSERT_EQ(stat(m.disk().c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);

  const int fd = open(m.disk().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::string a(8192, 'a'), b(4096, 'b');
  ASSERT_EQ(pwrite(fd, a.data(), a.size(), 1 << 20), 8192);           // a seek from 0
  ASSERT_EQ(pwrite(fd, b.data(), b.size(), (1 << 20) + 8192), 4096);  // continues it
  char buf[8192];
  ASSERT_EQ(pread(fd, buf, 4096, 0), 4096);             // a seek back
  ASSERT_EQ(pread(fd, buf, 8192, kSize - 4096), 4096);  // cut at the end
  EXPECT_EQ(fsync(fd), 0);
  errno = 0;
  EXPECT_EQ(pwrite(fd, b.data(), b.size(), kSize - 1024), -1);  // past the end
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_NE(ftruncate(fd, kSize / 2), 0);
  close(fd);

  // The bytes are the image's; it kept its size.
  const std::string image = slurp(m.image());
  ASSERT_EQ(image.size(), kSize);
  EXPECT_EQ(image.substr(1 << 20, 8192 + 4096), a + b);

  auto s = m.stats();
  EXPECT_EQ(s["writes"], 2);
  EXPECT_EQ(s["write_bytes"], 8192 + 4096);
  EXPECT_EQ(s["reads"], 2);
  EXPECT_EQ(s["read_bytes"], 4096 + 4096);
  EXPECT_EQ(s["flushes"], 1);
  EXPECT_EQ(s["seeks"], 3);  // the first write, the read at 0, the read at the end
  EXPECT_EQ(s["capacity"], kSize);
  EXPECT_EQ(s["rpm"], 600000);
  // The modelled time is the cost of those four requests, as the model's
  // rule gives it (each rounded to the nanosecond).
  dunor::disk_model::DiskParams p;
  p.seek_min_s = 0.01e-3;
  p.seek_max_s = 0.1e-3;
  p.rpm = 600000;
  p.outer_rate = 20000e6;
  p.inner_rate = 10000e6;
  p.capacity = kSize;
  using dunor::disk_model::request_seconds;
  const double expected = request_seconds(p, 0, 1 << 20, 8192) +
                          request_seconds(p, (1 << 20) + 8192, (1 << 20) + 8192, 4096) +
                          request_seconds(p, (1 << 20) + 12288, 0, 4096) +
                          request_seconds(p, 4096, kSize - 4096, 4096);
  EXPECT_NEAR(s["modelled_ns"], expected * 1e9, 4);

  // SIGUSR1 gives the counters in one line; the end gives them again.
  kill(m.pid(), SIGUSR1);
  const std::string line =
      "disk_model: 2 reads (8192 bytes), 2 writes (12288 bytes), 1 flushes, 3 seeks, 0.000 s "
      "modelled, ";
  for (int i = 0; i < 200 && m.log().find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m.log().substr(0, line.size()), line) << m.log();
  const int ws = m.stop();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  const std::string log = m.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find(line, log.find('\n')), std::string::npos) << log;
}

TEST(DiskModel, RefusesWhatMakesNoDisk) {
  SKIP_WITHOUT_MODEL();
  struct Case {
    const char* options;
    uint64_t size;
    const char* message;
  } cases[] = {
      {"seek_min_ms=5,seek_max_ms=1", 1 << 20,
       "disk_model: bad model parameters: need 0 <= seek_min_ms <= seek_max_ms, rpm >= 0, "
       "rates above 0, gap_us >= 0\n"},
      {"inner_mbps=0", 1 << 20,
       "disk_model: bad model parameters: need 0 <= seek_min_ms <= seek_max_ms, rpm >= 0, "
       "rates above 0, gap_us >= 0\n"},
      {"rpm=7200", 0, "the image must be a regular file of the disk's size\n"},
  };
  for (const Case& c : cases) {
    Model m(c.size, c.options);
    ASSERT_NE(m.status(), "") << c.options;
    EXPECT_NE(m.status().find(c.message), std::string::npos) << m.status();
  }
}

// The disk offset of the file's first byte (FIEMAP).
uint64_t first_physical(int fd) {
  std::vector<uint8_t> buf(sizeof(struct fiemap) + sizeof(struct fiemap_extent));
  auto* fm = reinterpret_cast<struct fiemap*>(buf.data());
  fm->fm_length = ~uint64_t{0};
  fm->fm_flags = FIEMAP_FLAG_SYNC;
  fm->fm_extent_count = 1;
  if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0 || fm->fm_mapped_extents != 1) return UINT64_MAX;
  return fm->fm_extents[0].fe_physical;
}

// ext4 on a loop device on the model: what the file system writes and
// syncs, and what a read from the medium fetches, reach the model.
TEST(DiskModel, Ext4OnALoopDeviceReachesTheModel) {
  SKIP_WITHOUT_MODEL();
  Model m(256 << 20, kFast);
  ASSERT_EQ(m.status(), "");
  const std::string loop_file = m.dir() + "/loop";
  if (run("losetup -f --show '" + m.disk() + "' >'" + loop_file + "' 2>/dev/null") != 0)
    GTEST_SKIP() << "no loop device can be set up here";
  std::string loop = slurp(loop_file);
  loop.erase(loop.find_last_not_of('\n') + 1);
  const std::string fs = m.dir() + "/fs";
  mkdir(fs.c_str(), 0755);
  bool mounted = false;
  [&] {
    ASSERT_EQ(run("mkfs.ext4 -q -F -I 256 -E lazy_itable_init=0,lazy_journal_init=0 " + loop), 0);
    ASSERT_EQ(run("mount " + loop + " '" + fs + "'"), 0);
    mounted = true;
    auto before = m.stats();
    std::string data(64 << 10, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string f = fs + "/f";
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(fsync(fd), 0);
    const uint64_t at = first_physical(fd);
    close(fd);
    auto synced = m.stats();
    EXPECT_GE(synced["write_bytes"] - before["write_bytes"], data.size());
    EXPECT_GE(synced["flushes"] - before["flushes"], 1);  // the journal's commit
    ASSERT_NE(at, UINT64_MAX);
    EXPECT_EQ(slurp(m.image()).substr(at, data.size()), data);  // on the medium, in place

    fd = open(f.c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    void* raw = nullptr;
    ASSERT_EQ(posix_memalign(&raw, 4096, data.size()), 0);
    EXPECT_EQ(pread(fd, raw, data.size(), 0), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(memcmp(raw, data.data(), data.size()), 0);
    free(raw);
    close(fd);
    auto read = m.stats();
    EXPECT_GE(read["read_bytes"] - synced["read_bytes"], data.size());
  }();
  if (mounted) run("umount '" + fs + "'");
  run("losetup -d " + loop);
}

}  // namespace
