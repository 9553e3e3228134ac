// Other processes at work on the file while the tool refreshes it, for
// real: a dd that writes into it, a shell that truncates it, a mv that puts
// another file in its place, started by the fault shim at a chosen call of
// the tool's, and files that other processes hold open. The tool must
// refuse, write nothing of its own over the other process's work, and
// leave that work's trace (the modification time) in place.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "refresh.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

RunOptions with_command(const std::string& path, const std::string& rules,
                        const std::string& command) {
  RunOptions o = shim_options(path, rules);
  o.env.emplace_back("DUNOR_FAULT_COMMAND", command);
  return o;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Three pieces, so that a pass has a piece before and after the other
// process's move.
const size_t SIZE = 2 * REFRESH_PIECE_BYTES + 4321;
const size_t AT = REFRESH_PIECE_BYTES + REFRESH_PIECE_BYTES / 2;  // inside the second piece

TEST(OtherProcesses, AWriteOrATruncationDuringOrBetweenPassesIsKept) {
  struct Case {
    const char* name;
    int passes;
    const char* rules;
    bool truncates;  // else 18 bytes are written at AT
  };
  // Reads 1 to 3 are the first read, 4 to 6 its proof (the pages dropped by
  // fadvise 2), 7 to 9 the verification; fadvise 3 follows pass 1.
  const Case cases[] = {
      {"dd during pass 1 of 1", 1, "write:2:exec", false},
      {"dd during pass 1 of 3", 3, "write:2:exec", false},
      {"dd between pass 1 and pass 2 of 3", 3, "fadvise:3:exec@after", false},
      {"dd during the verification", 2, "read:8:exec", false},
      {"truncation during pass 1 of 1", 1, "write:2:exec", true},
      {"truncation during pass 1 of 3", 3, "write:2:exec", true},
      {"truncation between pass 2 and pass 3", 3, "fadvise:4:exec@after", true},
  };
  TempDir dir;
  const std::string patch = dir / "patch";
  write_file(patch, "eighteen new bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = dir / "data";
    const std::string original = random_bytes(SIZE, 77);
    write_file(f, original);
    set_old_times(f);
    const std::string command = c.truncates ? ": > '" + f + "'"
                                            : "dd if='" + patch + "' of='" + f +
                                                  "' bs=18 count=1 seek=" + std::to_string(AT) +
                                                  " oflag=seek_bytes conv=notrunc status=none";
    RunResult r = run_tool({f, std::to_string(c.passes)}, with_command(f, c.rules, command));
    EXPECT_EQ(r.err, P + f + " was modified by another process; refusing to overwrite it\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    std::string expected = original;
    if (c.truncates) {
      expected.clear();
    } else {
      expected.replace(AT, 18, "eighteen new bytes");
    }
    EXPECT_TRUE(read_file(f) == expected) << "the other process's work is not all there";
    // The other process wrote last: the file's time is its own.
    EXPECT_GT(lstat_of(f).st_mtim.tv_sec, 1100000000);
  }
}

// The verification reads the file that was rewritten, under its name: a
// file of the same bytes renamed over it after the last pass is refused,
// not digested in its place.
TEST(OtherProcesses, AFileRenamedInAfterTheLastPassIsRefused) {
  TempDir dir;
  const std::string f = dir / "data";
  const std::string other = dir / "other";
  const std::string content = random_bytes(100000, 3);
  write_file(f, content);
  write_file(other, content);
  const ino_t other_inode = lstat_of(other).st_ino;
  // The verification's look at the name is the fourth stat of a one-pass run.
  RunResult r = run_tool({f}, with_command(f, "stat:4:exec", "mv '" + other + "' '" + f + "'"));
  EXPECT_EQ(r.err, P + f + " was removed or renamed during its refresh; not refreshed\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(lstat_of(f).st_ino, other_inode);
  EXPECT_EQ(read_file(f), content);
}

// A file that another process holds open, for writing or only for reading,
// cannot be leased: it is refused before anything is read or written, and
// keeps its bytes and both times. In a walk it counts as failed and the
// walk goes on.
TEST(OtherProcesses, AFileOpenElsewhereIsRefusedUntouched) {
  for (int flags : {O_WRONLY, O_RDONLY, O_RDWR}) {
    SCOPED_TRACE(flags);
    TempDir dir;
    const std::string f = dir / "held";
    write_file(f, "held open elsewhere");
    set_old_times(f);
    const struct stat before = lstat_of(f);
    // This test's process is the other process.
    const int held = open(f.c_str(), flags | O_CLOEXEC);
    ASSERT_GE(held, 0);
    RunResult r = run_tool({f});
    EXPECT_EQ(r.err, P + f + " is open in another process; not refreshed\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    write_file(dir / "free", "free");
    r = run_tool({dir.path()});
    EXPECT_EQ(r.err, P + f + " is open in another process; not refreshed\n");
    EXPECT_NE(r.out.find(success_line(dir / "free", 4, 1, sha256sum_of(dir / "free"))),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("summary: 1 file refreshed (1 pass each), 0 skipped, 1 failed\n"))
        << r.out;
    EXPECT_EQ(r.status, 2);
    close(held);
    const struct stat after = lstat_of(f);
    EXPECT_EQ(read_file(f), "held open elsewhere");
    EXPECT_TRUE(same_time(after.st_mtim, before.st_mtim));
    EXPECT_TRUE(same_time(after.st_atim, before.st_atim));
  }
}

// A user who may write a file but does not own it cannot lease it. The
// file is refused before anything is read or written: one line, status 2,
// its bytes and both times as they were. A walk counts it failed and
// refreshes the user's own files.
std::string lease_refused(const std::string& path, const std::string& reason) {
  return P + "no write lease on " + path + " (" + reason +
         "); not refreshed, since another process's write during a pass would be lost: run as "
         "the file's owner or with CAP_LEASE, or give --without-lease\n";
}

// The file holds `bytes` and the times set_old_times gave it.
void expect_untouched(const std::string& f, const std::string& bytes) {
  const struct stat st = lstat_of(f);
  EXPECT_EQ(read_file(f), bytes) << f;
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000) << f;
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321) << f;
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << f;
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789) << f;
}

TEST(OtherProcesses, AFileThatCannotBeLeasedIsRefusedUntouched) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to hand the files to another user";
  TempDir dir;
  // The name as the tool prints names: its control characters escaped.
  const std::string theirs = dir / "the\tirs", shown = dir / "the\\tirs", mine = dir / "mine";
  const std::string content = random_bytes(3 * 4096 + 17, 5);
  write_file(theirs, content, 0666);
  write_file(mine, "my own");
  give_to_user(mine);
  RunOptions as_user;
  as_user.unprivileged = true;
  for (const char* passes : {"1", "3"}) {
    set_old_times(theirs);
    RunResult r = run_tool({theirs, passes}, as_user);
    EXPECT_EQ(r.err, lease_refused(shown, "Permission denied"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    expect_untouched(theirs, content);
  }
  set_old_times(theirs);
  RunResult r = run_tool({dir.path(), "2"}, as_user);
  EXPECT_EQ(r.err, lease_refused(shown, "Permission denied"));
  EXPECT_EQ(r.out, "refreshing directory " + dir.path() + ":\n" +
                       success_line(mine, 6, 2, sha256sum_of(mine)) +
                       "summary: 1 file refreshed (2 passes each), 0 skipped, 1 failed\n");
  EXPECT_EQ(r.status, 2);
  expect_untouched(theirs, content);
  EXPECT_EQ(read_file(mine), "my own");
}

// The line's advice holds: the same user with CAP_LEASE (a copy of the
// tool given cap_lease+ep) leases the file and refreshes it as its owner
// would, with no line on standard error.
TEST(OtherProcesses, WithCapLeaseTheFileIsLeasedAndRefreshed) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to give a program a capability";
  TempDir dir;
  const std::string tool = dir / "dunor_refresh", f = dir / "theirs";
  std::filesystem::copy_file(DUNOR_REFRESH_BIN, tool);
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  if (system(("setcap cap_lease+ep '" + tool + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot set file capabilities here";
  const std::string content = random_bytes(5000, 9);
  write_file(f, content, 0666);
  const ChildRun child = run_in_child([&] {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    execl(tool.c_str(), TOOL_NAME, f.c_str(), "2", static_cast<char*>(nullptr));
    _exit(127);
  });
  ASSERT_TRUE(WIFEXITED(child.wait_status)) << child.wait_status;
  EXPECT_EQ(WEXITSTATUS(child.wait_status), 0);
  EXPECT_EQ(child.err, "");
  EXPECT_EQ(child.out, success_line(f, content.size(), 2, sha256sum_of_bytes(content)));
  EXPECT_TRUE(read_file(f) == content);
}

// With --without-lease such files are refreshed with the checks alone: the
// note, once per file system of a walk, on standard error, then success.
TEST(OtherProcesses, WithoutLeaseTheFileIsNotedOncePerFileSystemAndRefreshed) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to hand the files to another user";
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  write_file(a, "first", 0666);
  write_file(b, "second", 0666);
  RunOptions as_user;
  as_user.unprivileged = true;
  RunResult r = run_tool({"--without-lease", dir.path()}, as_user);
  const std::string tail =
      " (Permission denied); other processes are not kept out while it is rewritten, only "
      "detected\n";
  EXPECT_TRUE(r.err == "note: no write lease on " + a + tail ||
              r.err == "note: no write lease on " + b + tail)
      << r.err;
  EXPECT_TRUE(r.out.ends_with("summary: 2 files refreshed (1 pass each), 0 skipped, 0 failed\n"))
      << r.out;
  EXPECT_EQ(r.status, 0);
  r = run_tool({"--without-lease", a}, as_user);
  EXPECT_EQ(r.err, "note: no write lease on " + a + tail);
  EXPECT_EQ(r.out, success_line(a, 5, 1, sha256sum_of(a)));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(a), "first");
  EXPECT_EQ(read_file(b), "second");
}

// Root's writes into a file, each made when another user's command asks
// for it: the command (for DUNOR_FAULT_COMMAND) says so through one FIFO
// and returns once root's dd has run, which it learns through another. The
// Nth write puts "dd write N" (10 bytes) at `at`.
class RootWriter {
 public:
  RootWriter(const TempDir& dir, const std::string& file, size_t at)
      : ask_(dir / "ask"), done_(dir / "done"), file_(file), at_(at) {
    for (const std::string& fifo : {ask_, done_}) {
      if (mkfifo(fifo.c_str(), 0600) != 0 || chmod(fifo.c_str(), 0666) != 0)
        throw std::runtime_error("cannot make " + fifo);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RootWriter() { stop(); }
  RootWriter(const RootWriter&) = delete;
  RootWriter& operator=(const RootWriter&) = delete;

  // The command that asks for one write and waits for it.
  std::string command() const { return "echo go > '" + ask_ + "' && read x < '" + done_ + "'"; }

  // Ends the service once no command is waiting; the writes made.
  int stop() {
    if (thread_.joinable()) {
      send(ask_, "end\n");
      thread_.join();
    }
    return writes_;
  }

 private:
  static void send(const std::string& fifo, const std::string& text) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    if (fd < 0) return;
    (void)!write(fd, text.data(), text.size());
    close(fd);
  }
  static std::string receive(const std::string& fifo) {
    std::string text;
    const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer
    if (fd < 0) return text;
    char buf[64];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
  }
  void serve() {
    while (receive(ask_) == "go\n") {
      ++writes_;
      const std::string dd = "printf 'dd write %d' " + std::to_string(writes_) + " | dd of='" +
                             file_ + "' bs=10 seek=" + std::to_string(at_) +
                             " oflag=seek_bytes conv=notrunc status=none";
      EXPECT_EQ(system(dd.c_str()), 0);
      send(done_, "ok\n");
    }
  }
  std::string ask_, done_, file_;
  size_t at_;
  int writes_ = 0;
  std::thread thread_;
};

// A user who may write a file but not lease it refreshes it with 3 passes
// while root writes into it with dd, at the moment the refresh would begin
// to read and wherever it would read or write the file (the fault shim
// runs the command that asks root at those calls). The file is refused
// before any read or write: root wrote once, and its bytes are the file's,
// on files of one window and of several.
TEST(OtherProcesses, RootsWriteIntoAFileThatCannotBeLeasedIsKept) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to hand the files to another user";
  const size_t PIECE = SMALL_PIECE_BYTES;
  for (size_t size : {3 * PIECE, 3 * SMALL_WINDOW_BYTES + 100}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string f = dir / "data", log = dir / "log";
    const std::string content = random_bytes(size, 11);
    write_file(f, content, 0666);
    write_file(log, "", 0666);
    set_old_times(f);
    const size_t at = PIECE + 100;  // inside the second piece
    RootWriter root(dir, f, at);
    RunOptions o = with_command(f, "fcntl:1:exec@after,read:1:exec,write:2:exec", root.command());
    o.env.emplace_back("DUNOR_FAULT_LOG", log);
    o.unprivileged = true;
    o.small_windows = true;
    RunResult r = run_tool({f, "3"}, o);
    EXPECT_EQ(root.stop(), 1);
    EXPECT_EQ(r.err, lease_refused(f, "Permission denied"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    std::string expected = content;
    expected.replace(at, 10, "dd write 1");
    EXPECT_TRUE(read_file(f) == expected) << "root's write is not all there";
    EXPECT_GT(lstat_of(f).st_mtim.tv_sec, 1100000000);  // dd's, not put back
    EXPECT_EQ(read_file(log),
              "stat = 0\nlook PATH|CLOEXEC\nfstat = 0\nopen RDWR|CLOEXEC|NOCTTY|NOATIME through "
              "/proc/self/fd = -1\nopen RDWR|CLOEXEC|NOCTTY through /proc/self/fd\nclose = 0\n"
              "stat = 0\nfgetxattr security.capability 0 = -1\n"
              "fcntl SETLEASE WRLCK = -1\nclose = 0\n");
  }
}

// A file system that grants no write lease at all (ramfs on this kernel):
// every file is refused untouched, each with its line, and the walk goes
// on. With --without-lease, one note for the file system in a walk of two
// directories' files, which are refreshed with the checks alone.
TEST(OtherProcesses, AFileSystemWithoutLeasesIsNotedOnce) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to mount a file system";
  TempDir dir;
  const std::string m = dir / "m";
  ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
  if (mount("ramfs", m.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount ramfs";
  struct Unmount {
    std::string point;
    ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
  } unmount{m};
  ASSERT_EQ(mkdir((m + "/sub").c_str(), 0755), 0);
  const std::string a = m + "/a", b = m + "/sub/b";
  write_file(a, "first");
  write_file(b, "second");
  const int fd = open(a.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool leased = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  const std::string why = strerror(errno);
  close(fd);
  if (leased) GTEST_SKIP() << "ramfs grants leases on this kernel";
  set_old_times(a);
  set_old_times(b);
  RunResult r = run_tool({m});
  // The medium's note may stand beside them.
  EXPECT_NE(r.err.find(lease_refused(a, why)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(lease_refused(b, why)), std::string::npos) << r.err;
  size_t refusals = 0;
  for (size_t at = 0; (at = r.err.find("no write lease", at)) != std::string::npos; ++at)
    ++refusals;
  EXPECT_EQ(refusals, 2u) << r.err;
  EXPECT_TRUE(r.out.ends_with("summary: 0 files refreshed (1 pass each), 0 skipped, 2 failed\n"))
      << r.out;
  EXPECT_EQ(r.status, 2);
  expect_untouched(a, "first");
  expect_untouched(b, "second");

  r = run_tool({"--without-lease", m});
  const std::string tail =
      " (" + why + "); other processes are not kept out while it is rewritten, only detected\n";
  // Other notes (about the medium) may stand beside it; the lease note
  // comes once, for whichever file the walk met first.
  const bool for_a = r.err.find("note: no write lease on " + a + tail) != std::string::npos;
  const bool for_b = r.err.find("note: no write lease on " + b + tail) != std::string::npos;
  EXPECT_NE(for_a, for_b) << r.err;
  size_t notes = 0;
  for (size_t at = 0; (at = r.err.find("no write lease", at)) != std::string::npos; ++at) ++notes;
  EXPECT_EQ(notes, 1u) << r.err;
  // ramfs keeps no records either: both files are left without one.
  EXPECT_TRUE(r.out.ends_with(
      "summary: 2 files refreshed (1 pass each), 0 skipped, 0 failed, 2 without a record\n"))
      << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(a), "first");
  EXPECT_EQ(read_file(b), "second");
}

}  // namespace
}  // namespace dunor::test
