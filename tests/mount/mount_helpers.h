// Equipment of the mount tests: temporary trees, processes started under a
// chosen command line and working directory, runs of the built tool, and
// real mounts of the stand-in daemon that are always undone.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <string>
#include <vector>

namespace dunor_test {

// A fresh directory under $TMPDIR (or /tmp), resolved to its canonical path
// and open to every user (0755), removed with its contents on destruction.
// The removal stays on this file system: it never descends into a mount.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The last component of path(), unique among the tests running at once:
  // a daemon's relative argument may be resolved against any scanner's
  // working directory, so names given relative to one should carry it.
  std::string name() const { return path_.substr(path_.rfind('/') + 1); }
  // path() + "/" + rel.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::string read_file(const std::string& path);
void make_dir(const std::string& path, mode_t mode = 0755);

// A child process running `exe` with exactly the words `argv` (argv[0]
// included) in working directory `cwd`. The constructor returns once the
// exec has happened, so /proc already shows the new command line. The
// destructor kills (SIGKILL) and reaps it unless it has been reaped.
class Process {
 public:
  Process(const std::string& exe, const std::vector<std::string>& argv, const std::string& cwd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Sends `sig` and waits for the end; returns the wait status.
  int stop(int sig);
  // Non-blocking check; returns true and reaps when the process has ended.
  bool ended(int* status);

 private:
  pid_t pid_ = -1;
};

// Path of the idle program that stands in for arbitrary processes.
const char* idle_bin();

// Outcome of one run of a program.
struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program path) in `cwd` and collects its output.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd);

// Runs the built refresh tool with `args` in `cwd`.
RunResult run_tool(const std::vector<std::string>& args, const std::string& cwd);

// Runs `body` in a forked child in `cwd`, as the unprivileged user 65534
// when `unprivileged` is set, and returns the string it produced (or a text
// starting with "child failed" when the child could not run or died).
std::string run_in_child(bool unprivileged, const std::string& cwd,
                         const std::function<std::string()>& body);

// Order in which /proc lists the two processes: true when `a` comes first.
bool proc_lists_first(pid_t a, pid_t b);

// Frees a heap string handed out by the code under test and returns its
// text ("" for null).
std::string take(char* s);

// Why mounts cannot be tested here, or empty when they can: /dev/fuse must
// open, fusermount3 must be installed, the stand-in must be built, and (as
// root) the test enters a private mount namespace so that a leaked mount
// cannot outlive it. Call once at the start of each mount test.
std::string mount_unavailable_reason();

// Skips the current test, saying why, where mounts cannot be tested.
#define DUNOR_SKIP_WITHOUT_MOUNTS()                                          \
  do {                                                                       \
    std::string why_ = dunor_test::mount_unavailable_reason();               \
    if (!why_.empty()) GTEST_SKIP() << "mount tests skipped: " << why_;      \
  } while (0)

// Whether the mount table lists a mount of `type` at `mount_point` (as the
// kernel spells it, escapes decoded).
bool mounted(const std::string& mount_point, const char* type = "fuse.dunor_mount");

// The stand-in daemon serving `archive` at `mount_point`, started in `cwd`
// in the foreground with any extra words before the two positional
// arguments. The constructor waits until the mount is in the table (failing
// the test if it never comes); the destructor unmounts and reaps it.
class Mount {
 public:
  Mount(const std::string& archive, const std::string& mount_point, const std::string& cwd,
        const std::vector<std::string>& extra = {}, const char* type = "fuse.dunor_mount");
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool ok() const { return ok_; }
  pid_t pid() const { return daemon_.pid(); }
  // Unmounts and reaps now; returns true when the daemon ended normally.
  bool unmount();

 private:
  std::string mount_point_;
  std::string type_;
  Process daemon_;
  bool ok_ = false;
};

// Bytes of an archive with no entries and archive_param 0, as the archive
// format lays it out: header "DUNR", version 5, zeros, then the end marker.
std::string empty_archive_bytes();

// One entry of a fixture archive: a directory when `dir` is set, else a file
// of `content`. With level and strength 0 the content is stored as it is;
// otherwise the library's entry encoder makes the payload.
struct FixtureEntry {
  std::string path;
  std::string content;
  bool dir = false;
  uint32_t mode = 0644;
  int64_t mtime = 1700000000;
  int level = 0;
  int strength = 0;
};

// The bytes of an archive holding `entries` in order, laid out byte by byte
// from the archive format (headers sealed with their CRC-32, content digest
// and CRC-16 filled in), independent of the library's header writers.
std::string archive_bytes(const std::vector<FixtureEntry>& entries);

}  // namespace dunor_test
