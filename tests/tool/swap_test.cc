// A FIFO or a device node put in a regular file's place by another process
// between the walk's look at the entry and the open of the file, for real:
// the fault shim starts a child that moves the special file over the entry
// at a chosen call of the tool's. Opening such a file can act on its own (a
// FIFO waits for a writer, a tape rewinds when closed, a watchdog starts),
// so it must never be opened at all: the entry is skipped as the walk skips
// special files, and an inotify watch on the special file's inode, set
// before the run, shows that nothing opened it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/guard.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

constexpr uint32_t OPENED = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

// An inotify watch on one inode for its opens, reads, writes and closes.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.get() >= 0) watch_ = inotify_add_watch(fd_.get(), path.c_str(), OPENED);
  }
  bool ok() const { return fd_.get() >= 0 && watch_ >= 0; }
  // The events queued so far, by name ("open", "close-nowrite", ...),
  // in order; they are queued by the calls themselves, so nothing is
  // waited for.
  std::vector<std::string> events() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_OPEN) names.push_back("open");
        if (e->mask & IN_ACCESS) names.push_back("access");
        if (e->mask & IN_MODIFY) names.push_back("modify");
        if (e->mask & IN_CLOSE_WRITE) names.push_back("close-write");
        if (e->mask & IN_CLOSE_NOWRITE) names.push_back("close-nowrite");
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return names;
  }

 private:
  FdGuard fd_;
  int watch_ = -1;
};

// The events an O_PATH look (open and close) gives on this kernel: none
// where looks make no events (Linux 6.5 on), an open and a close that
// wrote nothing before that.
std::vector<std::string> events_of_a_look(const std::string& dir) {
  const std::string fifo = dir + "/calibration";
  EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  OpenWatch watch(fifo);
  EXPECT_TRUE(watch.ok());
  close(open(fifo.c_str(), O_PATH | O_CLOEXEC));
  std::vector<std::string> events = watch.events();
  unlink(fifo.c_str());
  return events;
}

size_t lines_starting(const std::string& text, const std::string& start) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0;
  return n;
}

enum class Special { FIFO, DEVICE };

// Makes the special file at `path`: a FIFO, or a character device with the
// numbers of /dev/null (opening it is harmless should the tool do so).
// False when the device cannot be made here (no CAP_MKNOD).
bool make_special(const std::string& path, Special kind) {
  if (kind == Special::FIFO) return mkfifo(path.c_str(), 0666) == 0;
  return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

struct SwapCase {
  const char* rule;  // the shim's rule: the move at that call
  size_t looks_met;  // how many of the tool's looks met the special file itself
  size_t opens;      // the opens of the entry (each of the regular file looked at)
};

// The walk first takes each file's place on the disk (a look at the entry,
// then an open of the regular file looked at), then refreshes or checks it
// (a look and an open of its own). The moments: before the walk's first
// look (both looks meet the special file), before the refresh's look (the
// look meets the special file), between that look and its status, and just
// before the open of the file looked at (which then is the regular file,
// opened, and whose name no longer leads to it).
const SwapCase SWAP_CASES[] = {
    {"look:1:exec", 2, 0},
    {"look:2:exec", 1, 1},
    {"look:2:exec@after", 0, 2},
    {"open:2:exec", 0, 2},
};

// A file named on the command line: the refresh's own look and open alone.
const SwapCase NAMED_SWAP_CASES[] = {
    {"look:1:exec", 1, 0},
    {"look:1:exec@after", 0, 1},
    {"open:1:exec", 0, 1},
};

struct Run {
  bool checking;  // --check
  Special kind;
};

void expect_swap_skipped(const Run& run, const SwapCase& c) {
  SCOPED_TRACE(std::string(run.checking ? "check, " : "refresh, ") +
               (run.kind == Special::FIFO ? "FIFO, " : "device, ") + c.rule);
  TempDir dir;
  const std::vector<std::string> look_events = events_of_a_look(dir.path());
  const std::string tree = dir / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  const std::string entry = tree + "/entry";
  const std::string keep = tree + "/keep";
  write_file(entry, "entry bytes");
  write_file(keep, "kept");
  const std::string special = dir / "special";
  if (!make_special(special, run.kind)) GTEST_SKIP() << "cannot make a device node here";
  OpenWatch watch(special);
  ASSERT_TRUE(watch.ok());
  const std::string log = dir / "log";
  RunOptions options = shim_options(entry, c.rule, log);
  options.env.emplace_back("DUNOR_FAULT_COMMAND", "mv -f '" + special + "' '" + entry + "'");
  std::vector<std::string> args;
  if (run.checking) args.push_back("--check");
  args.push_back(tree);
  const RunResult r = run_tool(args, options);

  const std::string digest = sha256sum_of(keep);
  const std::string keep_line =
      run.checking ? keep + ": 4 bytes, sha256 " + digest + ", no record"
                   : keep + ": 4 bytes, 1 pass, sha256 " + digest + ", verified unchanged";
  const std::string summary = run.checking
                                  ? "summary: 1 file checked, 1 skipped, 0 failed"
                                  : "summary: 1 file refreshed (1 pass each), 1 skipped, 0 failed";
  EXPECT_EQ(
      sorted_bare_lines(r.out),
      sorted_bare_lines((run.checking ? "checking" : "refreshing") + std::string(" directory ") +
                        tree + ":\nskipped (not a regular file): " + entry + "\n" + keep_line +
                        "\n" + summary + "\n"));
  EXPECT_EQ(r.out.substr(r.out.rfind("summary:")), summary + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The special file is in the entry's place, and nothing opened it: no
  // event but those the look itself makes on this kernel, where the look
  // met it; and no reader holds it now.
  ASSERT_TRUE(run.kind == Special::FIFO ? S_ISFIFO(lstat_of(entry).st_mode)
                                        : S_ISCHR(lstat_of(entry).st_mode));
  std::vector<std::string> events_of_looks;
  for (size_t i = 0; i < c.looks_met; ++i)
    events_of_looks.insert(events_of_looks.end(), look_events.begin(), look_events.end());
  EXPECT_EQ(watch.events(), events_of_looks);
  if (run.kind == Special::FIFO) {
    errno = 0;
    EXPECT_EQ(open(entry.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENXIO);
  }
  // The tool's calls on the entry's name: the looks, and opens only of
  // the regular file looked at, through the look.
  const std::string calls = read_file(log);
  EXPECT_EQ(lines_starting(calls, "look PATH|NOFOLLOW|CLOEXEC"), 2u) << calls;
  EXPECT_EQ(lines_starting(calls, "open "), c.opens) << calls;
  size_t through = 0;
  for (size_t at = calls.find("through /proc/self/fd"); at != std::string::npos;
       at = calls.find("through /proc/self/fd", at + 1))
    ++through;
  EXPECT_EQ(through, c.opens) << calls;
}

TEST(Swaps, AFifoPutInAFilesPlaceIsSkippedUnopened) {
  for (bool checking : {false, true})
    for (const SwapCase& c : SWAP_CASES) expect_swap_skipped({checking, Special::FIFO}, c);
}

// Needs root (CAP_MKNOD) for the device node; skips without it.
TEST(Swaps, ADevicePutInAFilesPlaceIsSkippedUnopened) {
  if (!running_as_root()) GTEST_SKIP() << "making a device node needs root";
  for (bool checking : {false, true})
    for (const SwapCase& c : SWAP_CASES) expect_swap_skipped({checking, Special::DEVICE}, c);
}

// On the command line, a regular file that becomes a FIFO before it is
// opened is refused as a FIFO named there is ("skipping ... (not a regular
// file)"), status 2, and the FIFO is not opened either.
TEST(Swaps, AFifoPutInPlaceOfAFileNamedOnTheCommandLine) {
  for (const SwapCase& c : NAMED_SWAP_CASES) {
    for (bool checking : {false, true}) {
      SCOPED_TRACE(std::string(checking ? "check, " : "refresh, ") + c.rule);
      TempDir dir;
      const std::vector<std::string> look_events = events_of_a_look(dir.path());
      const std::string f = dir / "file";
      write_file(f, "file bytes");
      const std::string fifo = dir / "fifo";
      ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
      OpenWatch watch(fifo);
      ASSERT_TRUE(watch.ok());
      RunOptions options = shim_options(f, c.rule);
      options.env.emplace_back("DUNOR_FAULT_COMMAND", "mv -f '" + fifo + "' '" + f + "'");
      std::vector<std::string> args;
      if (checking) args.push_back("--check");
      args.push_back(f);
      const RunResult r = run_tool(args, options);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, P + "skipping " + f + " (not a regular file)\n");
      EXPECT_EQ(r.status, 2);
      ASSERT_TRUE(S_ISFIFO(lstat_of(f).st_mode));
      std::vector<std::string> events_of_looks;
      for (size_t i = 0; i < c.looks_met; ++i)
        events_of_looks.insert(events_of_looks.end(), look_events.begin(), look_events.end());
      EXPECT_EQ(watch.events(), events_of_looks);
    }
  }
}

// Another process that, for the whole of many walks and checks of a tree,
// keeps putting a FIFO, a device node (as root), a link to a file outside
// the tree and the regular file back in one entry's place, with no moment
// chosen: whatever the interleaving, every walk runs to its summary, and
// nothing but regular files of the tree is opened: no open of the FIFO, of
// the device or of the outside file shows on their watches.
TEST(Swaps, AnotherProcessSwappingAnEntryAllTheTime) {
  TempDir dir;
  if (!events_of_a_look(dir.path()).empty())
    GTEST_SKIP() << "this kernel reports the opens of O_PATH looks";
  const std::string tree = dir / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  for (int i = 0; i < 8; ++i) write_file(tree + "/f" + std::to_string(i), random_bytes(3000, i));
  const std::string regular = dir / "regular", fifo = dir / "fifo", device = dir / "device";
  const std::string outside = dir / "outside", link = dir / "link";
  write_file(regular, "the entry's own bytes");
  write_file(outside, "outside bytes");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  const bool with_device = running_as_root() && make_special(device, Special::DEVICE);
  OpenWatch fifo_watch(fifo), outside_watch(outside);
  ASSERT_TRUE(fifo_watch.ok());
  ASSERT_TRUE(outside_watch.ok());
  OpenWatch device_watch(with_device ? device : fifo);
  // Each kind goes in by a rename of a second name of the same inode, so
  // that the watched inodes are the ones put in place.
  const std::string entry = tree + "/entry", next = dir / "next";
  ASSERT_EQ(::link(regular.c_str(), entry.c_str()), 0);
  const std::vector<std::string> sides = {fifo, regular, with_device ? device : fifo, link};
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    for (;;) {
      for (const std::string& side : sides) {
        if (::link(side.c_str(), next.c_str()) != 0 || rename(next.c_str(), entry.c_str()) != 0)
          _exit(1);
      }
    }
  }
  for (int round = 0; round < 200; ++round) {
    const bool checking = round % 2 == 1;
    std::vector<std::string> args;
    if (checking) args.push_back("--check");
    args.push_back(tree);
    const RunResult r = run_tool(args, {});
    SCOPED_TRACE(r.out + r.err);
    // The entry moved away in the middle of its refresh fails it; nothing
    // else may, and the walk goes on to its summary either way.
    EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
      EXPECT_EQ(line.rfind(P + entry + " ", 0), 0u) << line;
    const std::string counted = checking ? " checked" : " refreshed";
    EXPECT_EQ(lines_starting(r.out, "summary: 8 files" + counted) +
                  lines_starting(r.out, "summary: 9 files" + counted),
              1u);
  }
  kill(other, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the other process stopped swapping";
  EXPECT_EQ(fifo_watch.events(), std::vector<std::string>{});
  EXPECT_EQ(outside_watch.events(), std::vector<std::string>{});
  if (with_device) {
    EXPECT_EQ(device_watch.events(), std::vector<std::string>{});
  }
  EXPECT_EQ(read_file(outside), "outside bytes");
}

// Runs `program` (the tool, or its small-window build) with `args` in a
// mount namespace of its own where /proc is not mounted, with `env` added.
// Status 125: that namespace could not be made.
RunResult run_without_proc(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> argv_s{TOOL_NAME};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const ChildRun child = run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        umount2("/proc", MNT_DETACH) != 0)
      _exit(125);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  });
  RunResult r;
  r.out = child.out;
  r.err = child.err;
  const int w = child.wait_status;
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  return r;
}

// Where /proc is not mounted the file is opened by its name again and must
// be the file looked at: a walk and a check of a tree holding a file of one
// window and one of several (the small-window build) refresh and check as
// anywhere else. Needs root, for the mount namespace; the sanitizers'
// runtime itself needs /proc.
TEST(Swaps, WithoutProcTheNameIsOpenedAgain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime reads /proc";
#endif
  if (!running_as_root()) GTEST_SKIP() << "a mount namespace without /proc needs root";
  TempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  const std::string small = tree + "/small", large = tree + "/large";
  const std::string small_bytes = random_bytes(1000, 5);
  const std::string large_bytes = random_bytes(3 * SMALL_WINDOW_BYTES + 100, 6);
  write_file(small, small_bytes);
  write_file(large, large_bytes);
  RunResult r = run_without_proc(DUNOR_REFRESH_SMALL_WINDOWS_BIN, {tree});
  if (r.status == 125) GTEST_SKIP() << "no mount namespace here";
  const std::string small_digest = sha256sum_of(small), large_digest = sha256sum_of(large);
  EXPECT_EQ(sorted_bare_lines(r.out),
            sorted_bare_lines("refreshing directory " + tree + ":\n" +
                              success_line(small, small_bytes.size(), 1, small_digest) +
                              success_line(large, large_bytes.size(), 1, large_digest) +
                              "summary: 2 files refreshed (1 pass each), 0 skipped, 0 failed\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(small), small_bytes);
  EXPECT_EQ(read_file(large), large_bytes);
  r = run_without_proc(DUNOR_REFRESH_BIN, {"--check", tree});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_starting(
                r.out, small + ": 1000 bytes, sha256 " + small_digest + ", matches its record of "),
            1u)
      << r.out;
  EXPECT_NE(r.out.find("summary: 2 files checked, 0 skipped, 0 failed\n"), std::string::npos)
      << r.out;
}

// Without /proc, a FIFO put in place of a file named on the command line
// between the look and the open is reached by the open of the name again,
// which does not wait for a writer (O_NONBLOCK) and is refused by its
// status, as documented; nothing is read or written. Needs root.
TEST(Swaps, WithoutProcAFifoInPlaceIsOpenedWithoutBlockingAndRefused) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime reads /proc";
#endif
  if (!running_as_root()) GTEST_SKIP() << "a mount namespace without /proc needs root";
  for (bool checking : {false, true}) {
    SCOPED_TRACE(checking ? "check" : "refresh");
    TempDir dir;
    const std::string f = dir / "file";
    write_file(f, "file bytes");
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    OpenWatch watch(fifo);
    ASSERT_TRUE(watch.ok());
    RunOptions options = shim_options(f, "open:1:exec");
    options.env.emplace_back("DUNOR_FAULT_COMMAND", "mv -f '" + fifo + "' '" + f + "'");
    std::vector<std::string> args;
    if (checking) args.push_back("--check");
    args.push_back(f);
    const RunResult r = run_without_proc(DUNOR_REFRESH_BIN, args, options.env);
    if (r.status == 125) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, P + "skipping " + f + " (not a regular file)\n");
    EXPECT_EQ(r.status, 2);
    // Opened once, by the open of the name again; never read or written.
    const std::vector<std::string> events = watch.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "access"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "modify"), 0);
  }
}

}  // namespace
}  // namespace dunor::test
