// How a run ends when it is asked to stop: a stop signal that the parent
// ignored stays ignored (nohup, a shell's trap ''), the process ends by the
// signal itself so that the shell running it stops too, --check stops
// between its reads, and a standard output whose reader went away (a pipe
// into head -1) stops a walk as SIGPIPE. The signals come from real other
// processes, sent at a chosen call of the tool through the fault shim; the
// shells and pipes are real bash, nohup and head.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "check.h"
#include "tool/streams_helpers.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

std::string q(const std::string& s) {
  return "'" + s + "'";
}

// A folder whose dunor_refresh is the built tool (or its small-window
// build), for shells that find the tool on their PATH as a user's would.
class ToolOnPath {
 public:
  explicit ToolOnPath(bool small_windows) {
    const std::string built = small_windows ? DUNOR_REFRESH_SMALL_WINDOWS_BIN : DUNOR_REFRESH_BIN;
    if (symlink(built.c_str(), (dir_ / TOOL_NAME).c_str()) != 0)
      throw std::runtime_error("cannot link the tool");
  }
  std::string path_variable() const {
    const char* path = getenv("PATH");
    return dir_.path() + ":" + (path ? path : "/usr/bin:/bin");
  }

 private:
  TempDir dir_;
};

struct ShellRun {
  std::string out, err;
  int wait_status = 0;
};

// Runs `script` with bash -c as the leader of a process group of its own
// (so that a signal sent to the group reaches the shell and the tool, not
// the test), `args` as its $1.., the environment of `options` added and the
// tool on its PATH.
ShellRun run_shell(const std::string& script, const std::vector<std::string>& args,
                   const RunOptions& options = {}) {
  const ToolOnPath tool(options.small_windows);
  std::vector<std::string> argv_s{"bash", "-c", script, "bash"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string path = tool.path_variable();
  const ChildRun child = run_in_child([&] {
    setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    setenv("PATH", path.c_str(), 1);
    execv("/bin/bash", argv.data());
    _exit(127);
  });
  return {child.out, child.err, child.wait_status};
}

// The shim's settings with a command that another process runs at the
// chosen call.
RunOptions with_command(const std::string& path, const std::string& rules,
                        const std::string& command, const std::string& log = "") {
  RunOptions o = shim_options(path, rules, log);
  o.env.emplace_back("DUNOR_FAULT_COMMAND", command);
  return o;
}

// The names of a directory in the order readdir yields them, which is the
// walk's order.
std::vector<std::string> names_in_walk_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) throw std::runtime_error("cannot open " + dir);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// The names of a directory in the order a walk takes its files: the walk's
// order, the files of known place on the disk by their place (once the
// file system has allocated every block).
std::vector<std::string> names_in_refresh_order(const std::string& dir) {
  sync_file_system(dir);
  std::vector<std::string> paths;
  for (const std::string& name : names_in_walk_order(dir)) paths.push_back(dir + "/" + name);
  std::vector<std::string> names;
  for (const std::string& path : in_disk_order(paths)) names.push_back(path.substr(dir.size() + 1));
  return names;
}

// Whether the file holds a refresh record: what a finished refresh leaves.
// Throws when the file system keeps no user attributes.
bool has_record(const std::string& path) {
  char value[512];
  if (lgetxattr(path.c_str(), "user.dunor.refresh", value, sizeof value) >= 0) return true;
  if (errno == ENODATA) return false;
  throw std::runtime_error("no user attributes on " + path);
}

bool user_attributes_here(const TempDir& dir) {
  const std::string probe = dir / ".probe";
  write_file(probe, "p");
  const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  unlink(probe.c_str());
  return ok;
}

// Inverts the file's first byte and puts its times back: a change that
// neither size nor modification time shows, which --check reports.
void change_silently(const std::string& path) {
  const struct stat st = lstat_of(path);
  std::string bytes = read_file(path);
  bytes[0] = static_cast<char>(~bytes[0]);
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, bytes.data(), 1, 0) != 1) throw std::runtime_error("cannot change");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(fd, times);
  close(fd);
}

// What the test compares before and after a run: bytes, mode, times.
struct Kept {
  std::string bytes;
  mode_t mode;
  struct timespec mtime;
};
Kept kept_of(const std::string& path) {
  const struct stat st = lstat_of(path);
  return {read_file(path), st.st_mode, st.st_mtim};
}
void expect_kept(const Kept& before, const std::string& path) {
  const Kept now = kept_of(path);
  EXPECT_TRUE(now.bytes == before.bytes) << path;
  EXPECT_EQ(now.mode, before.mode) << path;
  EXPECT_EQ(now.mtime.tv_sec, before.mtime.tv_sec) << path;
  EXPECT_EQ(now.mtime.tv_nsec, before.mtime.tv_nsec) << path;
}

// A file of several pieces of the small-window build, alone in `tree`.
std::string file_in_tree(const std::string& tree, uint64_t seed) {
  EXPECT_EQ(mkdir(tree.c_str(), 0755), 0);
  const std::string f = tree + "/f";
  write_file(f, random_bytes(2 * SMALL_PIECE_BYTES + 10, seed), 0755);
  set_old_times(f);
  return f;
}

// A stop signal that the parent ignored stays ignored: SIGHUP sent in the
// middle of a pass under nohup or a shell's trap '' changes nothing, the
// run completes; the other stop signals still stop it, and the process
// ends by that signal.
TEST(Signals, IgnoredStopSignalStaysIgnored) {
  struct Case {
    const char* how;
    const char* script;
    int sent;
  } cases[] = {
      {"nohup", "exec nohup dunor_refresh \"$@\"", SIGHUP},
      {"trap '' HUP", "trap '' HUP; exec dunor_refresh \"$@\"", SIGHUP},
      {"trap '' HUP, then SIGTERM", "trap '' HUP; exec dunor_refresh \"$@\"", SIGTERM},
      {"nohup, then SIGINT", "exec nohup dunor_refresh \"$@\"", SIGINT},
  };
  TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string name = sigabbrev_np(c.sent);
    const std::string tree = tmp / ("tree" + std::to_string(++n));
    const std::string f = file_in_tree(tree, 40 + n);
    const Kept before = kept_of(f);
    const std::string digest = sha256sum_of(f);
    RunOptions o = with_command(f, "write:2:exec", "kill -" + name + " $PPID");
    o.small_windows = true;
    const bool stops = c.sent != SIGHUP;
    const std::string stopped = P + f + " not refreshed: stopped by SIG" + name + "\n";

    ShellRun r = run_shell(c.script, {f}, o);
    EXPECT_EQ(r.err, stops ? stopped : "");
    EXPECT_EQ(r.out, stops ? "" : success_line(f, before.bytes.size(), 1, digest));
    if (stops) {
      EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == c.sent) << r.wait_status;
    } else {
      EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.wait_status;
    }
    expect_kept(before, f);

    r = run_shell(c.script, {tree}, o);
    EXPECT_EQ(r.err, stops ? stopped : "");
    EXPECT_EQ(r.out, "refreshing directory " + tree + ":\n" +
                         (stops ? "summary: 0 files refreshed (1 pass each), 0 skipped, 1 failed\n"
                                : success_line(f, before.bytes.size(), 1, digest) +
                                      "summary: 1 file refreshed (1 pass each), 0 skipped, 0 "
                                      "failed\n"));
    if (stops) {
      EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == c.sent) << r.wait_status;
    } else {
      EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.wait_status;
    }
    expect_kept(before, f);
  }
}

// Every stop signal ends the process by that signal, not by an exit with
// its number, once the file is left in order and the summary printed.
TEST(Signals, TheRunEndsByTheSignalItself) {
  TempDir tmp;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string name = sigabbrev_np(signo);
    SCOPED_TRACE(name);
    const std::string tree = tmp / name;
    const std::string f = file_in_tree(tree, signo);
    const Kept before = kept_of(f);
    RunOptions o = with_command(f, "write:2:exec", "kill -" + name + " $PPID");
    o.small_windows = true;
    for (const std::string& path : {f, tree}) {
      const RunResult r = run_tool({path}, o);
      EXPECT_EQ(r.err, P + f + " not refreshed: stopped by SIG" + name + "\n");
      EXPECT_EQ(r.signal, signo);
      EXPECT_EQ(r.status, 128 + signo);
      expect_kept(before, f);
    }
  }
}

// A shell loop that runs the tool stops at Ctrl-C (SIGINT to the whole
// process group, the shell included): the shell sees the tool killed by
// SIGINT and ends the loop by SIGINT too. The file in hand is left as it
// was and the walk's summary is printed first.
TEST(Signals, AShellLoopStopsAtInterrupt) {
  TempDir tmp;
  const std::string tree = tmp / "tree";
  const std::string f = file_in_tree(tree, 7);
  const Kept before = kept_of(f);
  // The other process is in the group too; it ignores the signal it sends.
  RunOptions o = with_command(f, "write:2:exec", "trap '' INT; kill -INT 0");
  o.small_windows = true;
  const ShellRun r = run_shell(
      "for i in 1 2 3; do dunor_refresh \"$1\"; echo \"run $i ended with $?\"; done; "
      "echo \"the loop ended\"",
      {tree}, o);
  EXPECT_EQ(r.out, "refreshing directory " + tree +
                       ":\nsummary: 0 files refreshed (1 pass each), 0 skipped, 1 failed\n");
  EXPECT_EQ(r.err, P + f + " not refreshed: stopped by SIGINT\n");
  EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == SIGINT) << r.wait_status;
  expect_kept(before, f);
}

// --check looks for a stop signal before each of its reads: SIGINT during
// the second read of a file of several reads ends the check after it, with
// the check's own diagnostic; a walk of checks stops there and prints its
// summary; the process ends by SIGINT.
TEST(Signals, CheckStopsBetweenItsReads) {
  TempDir tmp;
  const std::string tree = tmp / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  const std::string big = tree + "/big";
  const std::string small = tree + "/small";
  write_file(big, random_bytes(3 * CHECK_BUFFER_BYTES + 10, 9));
  write_file(small, "small");
  set_old_times(big);
  const Kept before = kept_of(big);
  const std::string log = tmp / "log";
  const RunOptions o = with_command(big, "read:2:exec", "kill -INT $PPID", log);
  const std::string stopped = P + big + " not checked: stopped by SIGINT\n";

  RunResult r = run_tool({"--check", big}, o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, stopped);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.status, 130);
  // The read in which SIGINT came is finished; no other is made.
  const std::string trace = read_file(log);
  size_t reads = 0;
  for (size_t at = 0; at < trace.size(); at = trace.find('\n', at) + 1) {
    if (trace.compare(at, 5, "read ") == 0 || trace.compare(at, 6, "pread ") == 0) ++reads;
  }
  EXPECT_EQ(reads, 2u) << trace;
  expect_kept(before, big);

  // The small file is checked only when the walk takes it first.
  const std::vector<std::string> order = names_in_refresh_order(tree);
  const std::string small_line =
      small + ": 5 bytes, sha256 " + sha256sum_of(small) + ", no record\n";
  const bool small_first = order.front() == "small";
  r = run_tool({"--check", tree}, o);
  EXPECT_EQ(r.out, "checking directory " + tree + ":\n" + (small_first ? small_line : "") +
                       "summary: " + (small_first ? "1 file" : "0 files") +
                       " checked, 0 skipped, 1 failed\n");
  EXPECT_EQ(r.err, stopped);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.status, 130);
  expect_kept(before, big);
}

// A standard output whose reader is gone before the first line: the run
// ends by SIGPIPE without a word; a single file is finished (its record
// stored) first, a walk starts no file at all. A full standard error alone
// (a lost diagnostic) stops nothing.
TEST(Signals, AClosedStandardOutputEndsTheRunBySigpipe) {
  TempDir dir;
  if (!user_attributes_here(dir)) GTEST_SKIP() << "no user extended attributes here";
  write_file(dir / "f", "bytes");
  ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
  write_file(dir / "tree/g", "more bytes");
  int gone[2];
  ASSERT_EQ(pipe2(gone, O_CLOEXEC), 0);
  close(gone[0]);
  for (const std::vector<std::string>& args : {std::vector<std::string>{dir / "f"},
                                               {dir / "tree", "3"},
                                               {"--check", dir / "tree"},
                                               {"--check", dir / "f"},
                                               {"--help"},
                                               {"--version"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Streams s;
    s.out = gone[1];
    StreamsResult r = run_tool_with(args, s);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.status, 141);
  }
  EXPECT_EQ(read_file(dir / "f"), "bytes");
  EXPECT_TRUE(has_record(dir / "f"));
  EXPECT_EQ(read_file(dir / "tree/g"), "more bytes");
  EXPECT_FALSE(has_record(dir / "tree/g"));

  // Standard error into the closed pipe: the check walk goes on to its end.
  write_file(dir / "tree/h", "other bytes");
  ASSERT_EQ(run_tool({dir / "tree"}).status, 0);
  change_silently(dir / "tree/g");
  Streams s;
  s.err = gone[1];
  StreamsResult r = run_tool_with({"--check", dir / "tree"}, s);
  close(gone[1]);
  const std::string h_line = dir.path() + "/tree/h: 11 bytes, sha256 " +
                             sha256sum_of(dir / "tree/h") + ", matches its record of ";
  EXPECT_EQ(r.out.rfind("checking directory " + dir / "tree:\n" + h_line, 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" UTC\nsummary: 1 file checked, 0 skipped, 1 failed\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
}

// `dunor_refresh DIR | head -1` over a tree of many files: once head has
// gone (it is let go at the third file), that file is finished, no further
// file is started, and the tool ends by SIGPIPE (141 in PIPESTATUS);
// nothing is left changed. The same for a walk of checks, whose files
// after the third would each report a silent change if it reached them.
TEST(Signals, HeadOfAWalkStopsIt) {
  TempDir tmp;
  if (!user_attributes_here(tmp)) GTEST_SKIP() << "no user extended attributes here";
  const std::string tree = tmp / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  for (int i = 0; i < 24; ++i) {
    const std::string f = tree + "/f" + std::to_string(i);
    write_file(f, random_bytes(100 + i, i), 04755);
    set_old_times(f);
  }
  const std::vector<std::string> order = names_in_refresh_order(tree);
  ASSERT_EQ(order.size(), 24u);
  std::vector<Kept> before;
  for (const std::string& name : order) before.push_back(kept_of(tree + "/" + name));
  const std::string go = tmp / "go", done = tmp / "done";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(done.c_str(), 0600), 0);
  // head starts reading once the tool opens its third file (its second
  // open: the first is the walk's, for the file's place on the disk), and
  // the tool goes on once head has exited and its side of the pipe is
  // closed.
  const std::string third = tree + "/" + order[2];
  const RunOptions o =
      with_command(third, "open:2:exec", "echo go > " + q(go) + "; read x < " + q(done));
  const std::string pipeline =
      " | { read x < \"$2\"; head -1; exec 0<&-; echo > \"$3\"; }; echo \"${PIPESTATUS[*]}\"";

  ShellRun r = run_shell("dunor_refresh \"$1\"" + pipeline, {tree, go, done}, o);
  EXPECT_EQ(r.out, "refreshing directory " + tree + ":\n141 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.wait_status;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string f = tree + "/" + order[i];
    EXPECT_EQ(has_record(f), i < 3) << f;
    expect_kept(before[i], f);
  }

  ASSERT_EQ(run_tool({tree}).status, 0);
  for (size_t i = 3; i < order.size(); ++i) change_silently(tree + "/" + order[i]);
  r = run_shell("dunor_refresh --check \"$1\"" + pipeline, {tree, go, done}, o);
  EXPECT_EQ(r.out, "checking directory " + tree + ":\n141 0\n");
  EXPECT_EQ(r.err, "");
  // And without head in the way, the check does reach them.
  const RunResult full = run_tool({"--check", tree});
  EXPECT_EQ(full.status, 2);
  EXPECT_NE(full.out.find("summary: 3 files checked, 0 skipped, 21 failed\n"), std::string::npos);
}

}  // namespace
}  // namespace dunor::test
