// Test equipment for running the built dunor_refresh as a user meets it:
// a fresh temporary directory, files with chosen bytes, modes and times, and
// a runner that captures the exact standard output, standard error and exit
// status, optionally as an unprivileged user or under the fault shim.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dunor::test {

// The name the tool is started with, and so the prefix of its diagnostics.
inline constexpr const char* TOOL_NAME = "dunor_refresh";

// The usage text with TOOL_NAME in it: what an operand error (a wrong
// number of arguments, a bad pass count, a path of the wrong type) prints
// after its diagnostic.
std::string usage_text();

// The line an option error prints after its one-line diagnostic, in place
// of the usage text.
std::string try_help_line();

// A fresh directory below $TMPDIR (or /tmp), reachable by every user;
// removed with everything in it, whatever modes the test left behind.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;        // the exit status, or 128 + signal number
  int signal = 0;         // the signal that ended the tool, or 0 when it exited
  long input_blocks = 0;  // 512-byte blocks the tool read from storage (rusage)
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // added to the environment
  bool unprivileged = false;   // run as user and group `uid` when started as root
  uid_t uid = 65534;           // the unprivileged user (and group)
  size_t address_space = 0;    // when not 0, the child's RLIMIT_AS in bytes
  size_t max_processes = 0;    // when not 0, the child's RLIMIT_NPROC
  bool small_windows = false;  // the build of the tool with SMALL_WINDOW_BYTES windows
};

// The window and piece sizes of the small-window build of the tool
// (testing/small_windows), which is the tool itself with only these changed.
inline constexpr size_t SMALL_WINDOW_BYTES = 16 << 10;
inline constexpr size_t SMALL_PIECE_BYTES = 4 << 10;

// Runs the built tool with argv[0] = TOOL_NAME and the given arguments.
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});

// The fault-shim settings for `path` with the given rules (see the shim's
// own description); `log`, when not empty, receives the shim's call trace.
RunOptions shim_options(const std::string& path, const std::string& rules,
                        const std::string& log = "");

// True when the tool runs as root here, so that permission cases need a
// drop to an unprivileged user, which then owns the files it must write.
bool running_as_root();
// Hands a file or directory to the unprivileged user the tool runs as (when
// running as root; otherwise it already belongs to the user the tool runs as).
void give_to_user(const std::string& path, uid_t uid = 65534);

// Everything a file holds from its start (the descriptor's offset is left
// alone), such as a child's captured output.
std::string read_fd(int fd);

// What a forked child wrote to its standard output and error, how it ended
// (a waitpid status) and the resources it used.
struct ChildRun {
  std::string out, err;
  int wait_status = 0;
  struct rusage usage {};
};
// Forks and runs `child` with standard output and error captured in memory;
// `child` must end the process (_exit or exec), never return.
ChildRun run_in_child(const std::function<void()>& child);

std::string random_bytes(size_t size, uint64_t seed);
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::string read_file(const std::string& path);
// Writes the file's pages out and drops them from the page cache, so that
// the next read of it goes to the disk.
void drop_cached_pages(const std::string& path);
// Sets access and modification times to fixed values well in the past, with
// nanoseconds, so that any write shows in the modification time.
void set_old_times(const std::string& path);
struct stat lstat_of(const std::string& path);

// The digest as the coreutils sha256sum program computes it, for checking
// the tool's digests independently.
// What a shell command printed, standard output and error together; its
// status is not looked at.
std::string shell_output(const std::string& command);

// The lines of `text` sorted, each with its newline (sorted_lines) or
// without (sorted_bare_lines): a directory yields its entries in no
// particular order.
std::vector<std::string> sorted_lines(const std::string& text);
std::vector<std::string> sorted_bare_lines(const std::string& text);
std::string sha256sum_of(const std::string& path);
std::string sha256sum_of_bytes(const std::string& bytes);

// The success line the tool prints.
std::string success_line(const std::string& path, size_t size, int passes,
                         const std::string& digest);

// The first block of the file's data on its disk as `filefrag -v` reads it
// (in the file system's blocks), or -1 when none is known: no data, blocks
// not yet allocated, or a file system that does not tell.
long long first_block_of(const std::string& path);

// Writes out everything of the file system holding `path` (syncfs), so that
// every file's blocks are allocated.
void sync_file_system(const std::string& path);

// `paths` (of one file system, in walk order) in the order a walk takes
// them, by where their data lies on the disk: the files of known first
// block by that block, the others keeping their positions.
std::vector<std::string> in_disk_order(const std::vector<std::string>& paths);

}  // namespace dunor::test
