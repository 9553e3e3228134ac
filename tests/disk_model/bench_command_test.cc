// bench/disk-model as the lead meets it: it sets up a model disk with ext4,
// runs the case it is given there, passes the case's status on, prints what
// the disk served, and leaves nothing behind on any way out. Needs root (and
// says so otherwise, which is tested too).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

#ifdef DISK_MODEL_BIN
const std::string kModel = DISK_MODEL_BIN;
#else
const std::string kModel;
#endif
const std::string kScript = std::string(DUNOR_SOURCE_DIR) + "/bench/disk-model";

// The build tree that holds testing/disk_model/disk_model.
std::string build_tree() {
  std::string b = kModel;
  for (int i = 0; i < 3; ++i) b = b.substr(0, b.rfind('/'));
  return b;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status;  // exit status, or 128 + signal
  std::string out, err;
};

// A scratch directory for the outputs of a run, removed at the end.
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/disk-model-bench-test.XXXXXX";
    path_ = mkdtemp(name) ? name : "";
    chmod(path_.c_str(), 0755);
  }
  ~Scratch() {
    if (!path_.empty()) (void)system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int status_of(int ws) {
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Runs `command` through sh with standard output and error kept.
Outcome run_shell(const Scratch& s, const std::string& command) {
  const std::string out = s.path() + "/out", err = s.path() + "/err";
  const int ws = system((command + " >'" + out + "' 2>'" + err + "'").c_str());
  return {status_of(ws), slurp(out), slurp(err)};
}

std::string bench(const std::string& args) {
  return "'" + kScript + "' --size-gib=1 --build='" + build_tree() + "' " + args;
}

// Whether anything of a run is left: a mount or a loop device of its
// directory, or the directory itself.
std::string leftovers(const std::string& work) {
  std::string left;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);)
    if (line.find(work) != std::string::npos) left += "mount: " + line + "\n";
  FILE* loops = popen("losetup -a 2>/dev/null", "r");
  char buf[512];
  while (loops && fgets(buf, sizeof buf, loops))
    if (std::string(buf).find(work) != std::string::npos) left += "loop: " + std::string(buf);
  if (loops) pclose(loops);
  struct stat st;
  if (stat(work.c_str(), &st) == 0) left += "directory " + work + "\n";
  return left;
}

#define SKIP_WITHOUT_MODEL()                                               \
  do {                                                                     \
    if (kModel.empty()) GTEST_SKIP() << "disk_model was not built";        \
    if (geteuid() != 0) GTEST_SKIP() << "needs root (FUSE, loop devices)"; \
  } while (0)

TEST(DiskModelBench, RunsTheCaseOnExt4OnTheModelAndTakesItAllDown) {
  SKIP_WITHOUT_MODEL();
  Scratch s;
  // The case writes a file with fsync, reports where it ran, and ends with
  // a status of its own, which the command passes on.
  const Outcome r = run_shell(
      s, bench("-- sh -c 'echo \"$DISK_MODEL_FS $DISK_MODEL_STATS\" >" + s.path() +
               "/where && stat -f -c %T \"$DISK_MODEL_FS\" >" + s.path() +
               "/type && dd if=/dev/zero of=\"$DISK_MODEL_FS/f\" bs=1M count=4 conv=fsync "
               "status=none && exit 3'"));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  std::istringstream where(slurp(s.path() + "/where"));
  std::string fs, stats;
  where >> fs >> stats;
  ASSERT_FALSE(fs.empty());
  EXPECT_EQ(fs.substr(fs.size() - 9), "/fs/disk1");
  EXPECT_EQ(stats.substr(stats.size() - 13), "/model1/stats");
  EXPECT_EQ(slurp(s.path() + "/type"), "ext2/ext3\n");  // what stat calls ext4
  const std::string params = "[1 GiB, 7200 rpm, seek 0.5-15 ms, 180-90 MB/s, gap 2000 us]";
  EXPECT_NE(r.out.find("disk-model: model: 1 disk(s) of 1 GiB, 7200 rpm, seek 0.5-15 ms, "
                       "180-90 MB/s, gap 2000 us; ext4 on /dev/loop"),
            std::string::npos)
      << r.out;
  // At least the 4 MiB of the file and a flush reached the model.
  const size_t served = r.out.find("disk-model: disk 1 served ");
  ASSERT_NE(served, std::string::npos) << r.out;
  const std::string line = r.out.substr(served, r.out.find('\n', served) - served);
  double read_mib = -1, written_mib = -1;
  int reads = 0, writes = 0, flushes = 0;
  ASSERT_EQ(sscanf(line.c_str(),
                   "disk-model: disk 1 served %d reads (%lf MiB), %d writes (%lf MiB), %d flushes",
                   &reads, &read_mib, &writes, &written_mib, &flushes),
            5)
      << line;
  EXPECT_GE(written_mib, 4.0) << line;
  EXPECT_GE(flushes, 1) << line;
  EXPECT_EQ(line.substr(line.size() - params.size()), params);
  EXPECT_NE(r.out.find(", status 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("disk-model: disk 1 at exit: disk_model: "), std::string::npos) << r.err;
  const std::string work = fs.substr(0, fs.size() - 9);
  EXPECT_EQ(leftovers(work), "");
}

TEST(DiskModelBench, ASignalDuringTheCaseTakesItAllDown) {
  SKIP_WITHOUT_MODEL();
  Scratch s;
  const std::string marker = s.path() + "/started";
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string c =
        bench("-- sh -c 'echo \"$DISK_MODEL_FS\" >" + marker + "; sleep 1'") + " >/dev/null 2>&1";
    execl("/bin/sh", "sh", "-c", ("exec " + c).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 600 && slurp(marker).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string fs = slurp(marker);
  ASSERT_FALSE(fs.empty());
  kill(pid, SIGTERM);
  int ws = 0;
  waitpid(pid, &ws, 0);
  EXPECT_EQ(status_of(ws), 143);
  EXPECT_EQ(leftovers(fs.substr(0, fs.size() - 10)), "");  // "/fs/disk1\n"
}

TEST(DiskModelBench, WithoutRootItSaysSoAndDoesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  Scratch s;
  const std::string copy = s.path() + "/disk-model";
  ASSERT_EQ(system(("cp '" + kScript + "' '" + copy + "' && chmod 755 '" + copy + "'").c_str()), 0);
  const Outcome r =
      run_shell(s, "setpriv --reuid=65534 --regid=65534 --clear-groups '" + copy + "' -- true");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "disk-model: needs root (FUSE, loop devices, mounts); skipped\n");
}

TEST(DiskModelBench, ABadOptionIsAUsageError) {
  Scratch s;
  for (const char* bad : {"--disks=0", "--size-gib=x", "--colour"}) {
    const Outcome r = run_shell(s, "'" + kScript + "' " + bad + " -- true");
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err.rfind("usage: disk-model [--disks=N]", 0), 0u) << bad << ": " << r.err;
  }
}

}  // namespace
