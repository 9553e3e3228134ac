/*
 * Builds what a mount test needs and tears it down again: trees on disk, child processes, archive
 * bytes and mounts. Mount is a Process joined with a look at the mount table: it starts the
 * daemon, then polls /proc/self/mounts until its own line appears, the daemon ends or time runs
 * out. A test calls mount_unavailable_reason before its first Mount, because as root that call
 * moves the test into the mount namespace that later children inherit. The constructors record a
 * gtest failure on the errors they check instead of throwing, so a test looks at running() or ok()
 * before it relies on the object.
 */
#include "mount/mount_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "archive/checksum.h"
#include "entry/entry.h"
#include "support/sha256.h"

namespace dunor_test {
namespace {

// Callback for nftw. With FTW_DEPTH a directory arrives as FTW_DP after its contents, so rmdir
// finds it empty. Returning 0 even when a removal fails keeps the walk going, so one stubborn
// entry does not keep the rest.
int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  return 0;
}

// The pointers borrow the strings of argv, so argv must outlive the result and stay unchanged. The
// closing null is what execv needs to find the end.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  return av;
}

std::string read_all_fd(int fd) {
  std::string s;
  char buf[4096];
  // A child that wrote through a duplicate of this descriptor moved the shared offset to the end,
  // so a memfd must be rewound. On a pipe the seek fails and changes nothing, which lets
  // run_in_child use the same reader.
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as end of file does; the bytes gathered so far are returned.
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Field decoder of the mount table, written apart from the tool's so that
// the tests do not check the code with itself.
std::string decode_field(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    // The kernel writes a blank in a path as \040: (0 << 6) | (4 << 3) | 0 is 32, the space. A
    // backslash with fewer than three characters after it is copied as it stands.
    if (f[i] == '\\' && i + 3 < f.size()) {
      out.push_back(static_cast<char>(((f[i + 1] - '0') << 6) | ((f[i + 2] - '0') << 3) |
                                      (f[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

// Polls so that the wait can have a limit, which a blocking waitpid lacks. True means there is
// nothing left to wait for; if waitpid failed, *status keeps the caller's value. False means the
// child still runs and is not reaped.
bool wait_reap(pid_t pid, int* status, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours any more
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

#ifdef DUNOR_MOUNT_BIN
const char* daemon_bin() { return DUNOR_MOUNT_BIN; }
#else
const char* daemon_bin() { return "/nonexistent/dunor_mount"; }
#endif

// The stand-in in the foreground, so that the test owns its process id.
std::vector<std::string> daemon_argv(const std::string& archive, const std::string& mount_point,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> argv{daemon_bin(), "-f"};
  // Extra words go between -f and the two positional arguments, as in: -f -o ro ARCHIVE
  // MOUNTPOINT.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(archive);
  argv.push_back(mount_point);
  return argv;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the template would land in the root directory.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dunor-mount-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it gets a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  // The mount table holds resolved paths and mounted() compares strings, so a symbolic link in
  // TMPDIR would keep a mount from ever matching.
  char* real = realpath(buf.data(), nullptr);
  path_ = real ? real : buf.data();
  free(real);
  // mkdtemp creates the directory with mode 0700, which would shut out the unprivileged child of
  // run_in_child.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // FTW_PHYS removes symbolic links themselves and does not follow them. The path is empty when
  // mkdtemp failed, and then there is nothing to walk.
  if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  // The mode given to open is cut by the umask and ignored for an existing file; chmod sets it
  // exactly.
  chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  // The marker text makes a failed open show up, with its path, in the caller's comparison.
  if (fd < 0) return "<cannot open " + path + ">";
  std::string s = read_all_fd(fd);
  close(fd);
  return s;
}

void make_dir(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
  chmod(path.c_str(), mode);
}

Process::Process(const std::string& exe, const std::vector<std::string>& argv,
                 const std::string& cwd) {
  int sync[2];
  // The pipe reports the outcome of the exec. On success O_CLOEXEC closes the child's write end
  // and the parent reads 0 bytes; on failure the child sends its errno and the parent reads that.
  if (pipe2(sync, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return;
  }
  std::vector<char*> av = c_argv(argv);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(sync[0]);
    close(sync[1]);
    return;
  }
  if (pid == 0) {
    close(sync[0]);
    int err = 0;
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (chdir(cwd.c_str()) != 0) {
      err = errno;
    } else {
      execv(exe.c_str(), av.data());
      err = errno;
    }
    (void)!write(sync[1], &err, sizeof err);
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the test.
    _exit(127);
  }
  // The parent's own copy of the write end must go first, or the read below would never see the
  // end of the pipe.
  close(sync[1]);
  int err = 0;
  ssize_t n;
  do n = read(sync[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  close(sync[0]);
  if (n > 0) {
    // The child is reaped here and pid_ stays -1, so running() is false and the destructor sends
    // no signal.
    waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "cannot start " << exe << " in " << cwd << ": " << strerror(err);
    return;
  }
  pid_ = pid;
  // The exec is complete when the pipe closes, but the kernel fills in the
  // new argument area a moment later: until then /proc/<pid>/cmdline reads
  // empty and a scan would pass the process by. Wait until it shows argv.
  std::string want;
  // /proc shows each word followed by a NUL: the words "a" and "b c" read as a, NUL, b c, NUL.
  // Comparing the whole text also tells the new image from the forked copy of the test.
  for (const std::string& a : argv) want += a + '\0';
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::string have;
    if (FILE* f = fopen(cmdline.c_str(), "rb")) {
      char buf[4096];
      size_t got;
      while ((got = fread(buf, 1, sizeof buf, f)) > 0) have.append(buf, got);
      fclose(f);
    }
    if (have == want) break;
    if (std::chrono::steady_clock::now() > until) {
      // The process is kept after this failure; pid_ is set, so the destructor still ends it.
      ADD_FAILURE() << "process " << pid << " never showed its command line";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Process::~Process() {
  if (pid_ > 0) stop(SIGKILL);
}

int Process::stop(int sig) {
  if (pid_ <= 0) return -1;
  int status = -1;
  kill(pid_, sig);
  // A process that ignores or outlasts the signal for ten seconds gets SIGKILL, which it cannot
  // catch, so the blocking wait can finish.
  if (!wait_reap(pid_, &status, std::chrono::seconds(10))) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // A reaped process id can be given to another process; forgetting it keeps later calls from
  // signalling a stranger.
  pid_ = -1;
  return status;
}

bool Process::ended(int* status) {
  // Already reaped or never started: *status is left alone, so callers set it beforehand.
  if (pid_ <= 0) return true;
  if (waitpid(pid_, status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

const char* idle_bin() { return DUNOR_TEST_IDLE_BIN; }

RunResult run(const std::vector<std::string>& argv, const std::string& cwd) {
  RunResult r;
  // Memory files take output of any length without a reader, so the parent can wait first and read
  // afterwards. With pipes, a child that filled one would block for good.
  int out = memfd_create("out", 0);
  int err = memfd_create("err", 0);
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "memfd_create: " << strerror(errno);
    return r;
  }
  std::vector<char*> av = c_argv(argv);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(cwd.c_str()) == 0) execv(argv[0].c_str(), av.data());
    // A failed chdir or exec appears to the caller as exit status 126, not as a gtest failure.
    _exit(126);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_all_fd(out);
  r.err = read_all_fd(err);
  close(out);
  close(err);
  return r;
}

RunResult run_tool(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{DUNOR_REFRESH_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd);
}

std::string run_in_child(bool unprivileged, const std::string& cwd,
                         const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) return "child failed: pipe";
  // Pending stdio output would otherwise be copied into the child and could be printed twice if
  // body flushes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    // Groups go first: once the user ids are dropped, the process may no longer change its groups.
    // Setting the real, effective and saved ids together leaves no way back to root.
    if (unprivileged && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                         setresuid(65534, 65534, 65534) != 0))
      _exit(3);
    // Entered after the drop, so cwd must be open to user 65534.
    if (chdir(cwd.c_str()) != 0) _exit(4);
    // Only the returned string comes back; variables that body changes and gtest failures it
    // records stay in the child.
    std::string s = body();
    (void)!write(p[1], s.data(), s.size());
    _exit(0);
  }
  close(p[1]);
  // Read before waiting: a string larger than the pipe's buffer blocks the child's write until
  // someone reads, and waitpid first would hang both.
  std::string s = read_all_fd(p[0]);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed: status " + std::to_string(status);
  return s;
}

bool proc_lists_first(pid_t a, pid_t b) {
  DIR* d = opendir("/proc");
  if (!d) return true;
  std::string sa = std::to_string(a), sb = std::to_string(b);
  // Stops at whichever name turns up first. The answer is also true when neither is listed or
  // /proc cannot be opened.
  bool first = true;
  while (struct dirent* e = readdir(d)) {
    if (sa == e->d_name) break;
    if (sb == e->d_name) {
      first = false;
      break;
    }
  }
  closedir(d);
  return first;
}

std::string take(char* s) {
  std::string out = s ? s : "";
  free(s);
  return out;
}

std::string mount_unavailable_reason() {
  // The static runs the checks once per process, so later calls return the same answer and do not
  // enter yet another namespace.
  static std::string reason = [] {
#ifndef DUNOR_MOUNT_BIN
    return std::string("the dunor_mount stand-in was not built");
#else
    int fd = open("/dev/fuse", O_RDWR);
    if (fd < 0) return std::string("cannot open /dev/fuse: ") + strerror(errno);
    close(fd);
    if (system("command -v fusermount3 >/dev/null 2>&1") != 0)
      return std::string("fusermount3 is not installed");
    if (geteuid() == 0) {
      if (unshare(CLONE_NEWNS) != 0)
        return std::string("cannot enter a private mount namespace: ") + strerror(errno);
      // A new namespace starts with the propagation settings of the old one, so without this step
      // mounts made here could still spread to the system's.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + strerror(errno);
    }
    return std::string();
#endif
  }();
  return reason;
}

bool mounted(const std::string& mount_point, const char* type) {
  std::ifstream table("/proc/self/mounts");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string dev, point, fstype;
    // Splitting at blanks is sound because blanks inside a path are escaped in the table; decoding
    // comes after the split.
    fields >> dev >> point >> fstype;
    if (decode_field(point) == mount_point && fstype == type) return true;
  }
  return false;
}

Mount::Mount(const std::string& archive, const std::string& mount_point, const std::string& cwd,
             const std::vector<std::string>& extra, const char* type)
    : mount_point_(mount_point[0] == '/' ? mount_point : cwd + "/" + mount_point),
      type_(type),
      daemon_(daemon_bin(), daemon_argv(archive, mount_point, extra), cwd) {
  if (!daemon_.running()) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!mounted(mount_point_, type)) {
    int status = 0;
    // Asking whether the daemon ended makes a bad start fail at once, with its status, instead of
    // after twenty seconds.
    if (daemon_.ended(&status)) {
      ADD_FAILURE() << "dunor_mount ended before mounting " << mount_point_ << " (status "
                    << status << ")";
      return;
    }
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "dunor_mount did not mount " << mount_point_;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ok_ = true;
}

// Runs before the destructor of daemon_, so the daemon gets SIGTERM and a chance to unmount before
// any SIGKILL. After an explicit unmount() it finds no daemon to stop.
Mount::~Mount() { unmount(); }

bool Mount::unmount() {
  bool clean = false;
  if (daemon_.running()) {
    // The daemon unmounts on SIGTERM; a lazy unmount covers one that died.
    int status = daemon_.stop(SIGTERM);
    // False for a non-zero exit, for a daemon that had to be killed and for a second call.
    clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (mounted(mount_point_, type_.c_str())) umount2(mount_point_.c_str(), MNT_DETACH);
  ok_ = false;
  return clean;
}

std::string empty_archive_bytes() {
  std::string a = "DUNR";
  a.push_back('\x05');
  // 4 + 1 + 11 bytes make the 16-byte header; with the two of the end marker the archive is 18
  // bytes long.
  a.append(11, '\0');
  a.append(2, '\0');
  return a;
}

std::string archive_bytes(const std::vector<FixtureEntry>& entries) {
  std::string a = empty_archive_bytes();
  // Cuts off the end marker so that entries can follow the header; it is put back after the last
  // one.
  a.resize(16);
  for (const FixtureEntry& e : entries) {
    uint8_t h[80] = {};
    std::string data = e.dir ? std::string() : e.content;
    std::string payload = data;
    uint8_t method = 0, flags = e.dir ? 0x02 : 0;  // directory flag
    uint16_t code_id = 0;
    uint16_t crc16 = dunor::crc16_compute(data.data(), data.size());
    uint8_t sha[32];
    dunor::sha256_digest(data.data(), data.size(), sha);
    uint64_t data_size = data.size();
    // Either setting alone sends the content through the encoder, even when it is empty.
    // Directories never go there.
    if (!e.dir && (e.level || e.strength)) {
      uint8_t* out = nullptr;
      uint64_t stored = 0;
      int32_t is_protected = 0, level_used = 0;
      int rc = dunor::entry_encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                   e.level, dunor::EntryEncodeOptions{e.strength, nullptr}, &out,
                                   &stored, &data_size, &code_id, &is_protected, &level_used,
                                   sha, &crc16);
      EXPECT_EQ(rc, 0) << "encoding " << e.path;
      // The entry is left out after the recorded failure, and the remaining ones are still
      // written.
      if (rc != 0) continue;
      payload.assign(reinterpret_cast<const char*>(out), stored);
      free(out);
      method = static_cast<uint8_t>(level_used);
      if (is_protected) flags |= 0x04;
    }
    dunor::put_le16(h + 0, static_cast<uint16_t>(e.path.size()));
    h[2] = method;
    // The code id is split around the flags: 0x0102 puts 0x02 in byte 3 and 0x01 in byte 5.
    h[3] = static_cast<uint8_t>(code_id & 0xff);
    h[4] = flags;
    h[5] = static_cast<uint8_t>(code_id >> 8);
    // The plain size, the stored size and data_size are equal unless the encoder changed the last
    // two.
    dunor::put_le64(h + 6, data.size());
    dunor::put_le64(h + 14, payload.size());
    dunor::put_le64(h + 22, data_size);
    memcpy(h + 30, sha, 32);
    dunor::put_le32(h + 62, e.mode);
    dunor::put_le64(h + 66, static_cast<uint64_t>(e.mtime));
    dunor::put_le16(h + 74, crc16);
    // Seals bytes 0 to 75, so it must follow every other field; the path and payload lie outside
    // it.
    dunor::put_le32(h + 76, dunor::crc32_compute(h, 76));
    a.append(reinterpret_cast<const char*>(h), sizeof h);
    a += e.path;
    a += payload;
  }
  a.append(2, '\0');
  return a;
}

}  // namespace dunor_test
