/*
 * Starts the tool in a child process, captures what it prints, and prepares and inspects the files
 * it works on. A run goes from run_tool, which builds the arguments, environment and limits, to
 * run_in_child, which forks, lets the child exec the program, and reads its output back once it
 * has ended. The remaining helpers write files with chosen contents, modes and times, compute
 * digests through sha256sum, and find where files lie on the disk through filefrag. Most failures
 * of the set-up are thrown as std::runtime_error, so that a test stops instead of judging a
 * half-made scene.
 */
#include "tool/tool_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/reachable.h"

namespace dunor::test {
namespace {

// Makes every directory below `path` accessible again and removes it all.
void remove_tree(const std::string& path) {
  struct stat st;
  // lstat, so that a symlink is itself unlinked below and what it points to stays untouched.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have left the directory without read or search permission, and then neither
    // listing nor removing its entries would work for an ordinary user.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      // The names are gathered first and the directory is closed before the recursion: nothing is
      // removed while readdir is still going through it, and deep trees don't hold one descriptor
      // per level.
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      }
      closedir(d);
      for (const auto& n : names) remove_tree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

// Reads from offset 0 with pread, whatever the descriptor's own position. run_in_child depends on
// this: the child shares the file position and leaves it at the end of its output. The descriptor
// must be seekable; a read error ends the loop just as the end of the file does.
std::string read_fd(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  off_t off = 0;
  while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
    s.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return s;
}

std::string usage_text() {
  return std::string("usage: ") + TOOL_NAME +
         " [OPTION...] <path> [n]\n"
         "  <path> may be a file, a directory, or a mount point.\n"
         "  n = rewrite passes, 1-3, default 1. n outside 1..3 is a\n"
         "  usage error.\n"
         "  A file is worked through in windows of 32 MiB. Each\n"
         "  window is read and proven before it is written (read a\n"
         "  second time from the disk, or matched against its digest\n"
         "  in the file's refresh record), then rewritten in place n\n"
         "  times, each pass ending with fsync. After the last window\n"
         "  the whole file is read back from the disk, and each window\n"
         "  must give the digest it was proven with; the file's\n"
         "  SHA-256 is reported. The record (extended attribute\n"
         "  user.dunor.refresh) keeps these digests; a file that\n"
         "  changed since its record without being written is refused.\n"
         "  A directory (or mount point) is refreshed recursively:\n"
         "  every regular file under it, symlinks and special files\n"
         "  skipped. An .dunor archive file that is currently\n"
         "  mounted is refused.\n"
         "  Caveats: copy-on-write filesystems (btrfs, ZFS) may\n"
         "  allocate new blocks instead of rewriting the same\n"
         "  sectors, and SSD wear-levelling means a rewrite does\n"
         "  not hit the same cells \xE2\x80\x94 this is for ext4-style\n"
         "  overwrite filesystems on older spinning disks.\n"
         "  Options come before the path; --help lists them.\n";
}

std::string try_help_line() {
  return std::string("Try '") + TOOL_NAME + " --help' for more information.\n";
}

// mkdtemp writes the chosen name into its argument, hence the writable copy with its own
// terminator. It makes the directory with mode 0700; the chmod opens it to other users, which a
// tool run under another uid needs to reach files inside.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dunor-tool-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  remove_tree(path_);
}

bool running_as_root() {
  return geteuid() == 0;
}

// Does nothing when the tests don't run as root, since the files then belong to the ordinary user
// already. The uid serves as the group id too, and lchown changes a symlink itself.
void give_to_user(const std::string& path, uid_t uid) {
  if (running_as_root() && lchown(path.c_str(), uid, uid) != 0)
    throw std::runtime_error("cannot hand " + path + " to the unprivileged user");
}

// Runs `child` in a forked process with its standard output and error going to memory files.
// Unlike pipes, these need no reader while the child runs, so large output on both streams can't
// block it. `child` is expected to exec or _exit; if it returns, the status is 127.
ChildRun run_in_child(const std::function<void()>& child) {
  const int out = memfd_create("stdout", MFD_CLOEXEC);
  const int err = memfd_create("stderr", MFD_CLOEXEC);
  if (out < 0 || err < 0) {
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    throw std::runtime_error("memfd_create failed");
  }
  // Bytes still buffered here would be copied by fork, and a flush in the child would put them
  // into the captured output.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves close-on-exec off on the new descriptors, so 1 and 2 survive the exec while the
    // two originals close.
    dup2(out, 1);
    dup2(err, 2);
    child();
    _exit(127);
  }
  ChildRun r;
  if (pid > 0) {
    while (wait4(pid, &r.wait_status, 0, &r.usage) < 0 && errno == EINTR) {
    }
    r.out = read_fd(out);
    r.err = read_fd(err);
  }
  close(out);
  close(err);
  if (pid < 0) throw std::runtime_error("fork failed");
  return r;
}

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv_s{TOOL_NAME};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_s, which must not change or go away before the
  // exec.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The other user may not reach the build tree: it runs a copy, and loads
  // copies of the libraries it is asked to preload.
  const bool drop = options.unprivileged && geteuid() == 0;
  const std::string built =
      options.small_windows ? DUNOR_REFRESH_SMALL_WINDOWS_BIN : DUNOR_REFRESH_BIN;
  const std::string program = drop ? reachable_copy(built) : built;
  std::vector<std::pair<std::string, std::string>> env = options.env;
  if (drop) {
    for (auto& [name, value] : env)
      if (name == "LD_PRELOAD") value = reachable_copy(value);
  }

  const ChildRun child = run_in_child([&] {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Set after the fork, so the test program's own environment stays as it was, and a preloaded
    // library takes effect at the exec only.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // A limit of 0 means none is set. Status 126 marks a set-up step that failed, 127 an exec that
    // failed.
    if (options.address_space) {
      const struct rlimit limit = {options.address_space, options.address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (options.max_processes) {
      const struct rlimit limit = {options.max_processes, options.max_processes};
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(126);
    }
    if (drop) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      if (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0)
        _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  });
  RunResult r;
  r.input_blocks = child.usage.ru_inblock;
  r.out = child.out;
  r.err = child.err;
  const int w = child.wait_status;
  // A tool killed by SIGKILL (9) gives 137. An exit with status 137 would look the same here, so
  // `signal` tells the two apart.
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  r.signal = WIFSIGNALED(w) ? WTERMSIG(w) : 0;
  return r;
}

RunOptions shim_options(const std::string& path, const std::string& rules, const std::string& log) {
  RunOptions o;
  o.env.emplace_back("LD_PRELOAD", DUNOR_FAULTSHIM);
  // A sanitized tool wants its runtime first in the library list; the shim
  // is built plain and only has to come before the C library.
  o.env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
  o.env.emplace_back("DUNOR_FAULT_PATH", path);
  o.env.emplace_back("DUNOR_FAULTS", rules);
  if (!log.empty()) o.env.emplace_back("DUNOR_FAULT_LOG", log);
  return o;
}

// The same seed gives the same bytes in every run, as the standard fixes the generator's sequence;
// each byte is the low eight bits of one draw.
std::string random_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write " + path);
    done += static_cast<size_t>(n);
  }
  // The mode is set on the open file after the writing, so the umask doesn't alter it and a
  // read-only mode doesn't hinder the writes.
  fchmod(fd, mode);
  close(fd);
}

std::string read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::string s = read_fd(fd);
  close(fd);
  return s;
}

void drop_cached_pages(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  // POSIX_FADV_DONTNEED leaves dirty pages in the cache, so they are written out first. The length
  // 0 means up to the end of the file.
  fsync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

void set_old_times(const std::string& path) {
  const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set times of " + path);
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot lstat " + path);
  return st;
}

std::string shell_output(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A last line without a newline gets one here, so its absence doesn't show in a comparison.
  // Duplicates are kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> sorted_bare_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string sha256sum_of(const std::string& path) {
  // Fed through standard input, so no file name can affect the digest's place at the start of the
  // output. The path stands in single quotes and must not contain one itself.
  std::string cmd = "sha256sum < '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[128] = {};
  size_t n = fread(buf, 1, 64, p);
  pclose(p);
  if (n != 64) throw std::runtime_error("sha256sum gave no digest");
  return std::string(buf, 64);
}

std::string sha256sum_of_bytes(const std::string& bytes) {
  TempDir dir;
  write_file(dir / "bytes", bytes);
  return sha256sum_of(dir / "bytes");
}

std::string success_line(const std::string& path, size_t size, int passes,
                         const std::string& digest) {
  return path + ": " + std::to_string(size) + " bytes, " + std::to_string(passes) + " pass" +
         (passes == 1 ? "" : "es") + ", sha256 " + digest + ", verified unchanged\n";
}

// Gives the physical block at which the file's first extent starts, in filefrag's units, or -1
// when there is no settled one: an empty file, a failing filefrag, or data whose place is not yet
// allocated.
long long first_block_of(const std::string& path) {
  FILE* p = popen(("filefrag -v '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  long long block = -1;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    // " ext: logical_offset: physical_offset: length: expected: flags:", then
    // "   0:        0..       3:      34816..     34819:      4:   last,eof"
    unsigned long long start = 0;
    char flags[256] = {};
    // Only the line of extent 0 matches; for the sample above, start becomes 34816 and flags
    // "last,eof". One conversion is enough, because an extent without flags leaves that field
    // empty.
    if (block < 0 &&
        sscanf(line, " 0: %*u.. %*u: %llu.. %*u: %*u: %255[^\n]", &start, flags) >= 1 &&
        !strstr(flags, "unknown") && !strstr(flags, "delalloc"))
      block = static_cast<long long>(start);
  }
  pclose(p);
  return block;
}

void sync_file_system(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0) throw std::runtime_error("cannot sync " + path);
  close(fd);
}

// Sorts the paths by first block, but only among the positions whose block is known; the others
// stay where they are. With blocks 500, -1, 100, 300 for a, b, c, d, known is 0, 2, 3 and taken
// becomes 2, 3, 0, so the result is c, b, d, a.
std::vector<std::string> in_disk_order(const std::vector<std::string>& paths) {
  std::vector<long long> blocks;
  std::vector<size_t> known;
  for (size_t i = 0; i < paths.size(); ++i) {
    blocks.push_back(first_block_of(paths[i]));
    if (blocks.back() >= 0) known.push_back(i);
  }
  std::vector<size_t> taken = known;
  // Stable, so paths with the same first block, such as two names of one file, keep their given
  // order.
  std::stable_sort(taken.begin(), taken.end(),
                   [&](size_t a, size_t b) { return blocks[a] < blocks[b]; });
  std::vector<std::string> ordered = paths;
  for (size_t k = 0; k < known.size(); ++k) ordered[known[k]] = paths[taken[k]];
  return ordered;
}

}  // namespace dunor::test
