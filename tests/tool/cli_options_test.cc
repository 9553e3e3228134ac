// The options as a user meets them: the built binary with its exact
// standard output, standard error and status; progress on a real
// pseudo-terminal; lost output on /dev/full and a pipe without a reader;
// the idle class and line buffering read from the kernel while the tool
// waits on a full pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/streams_helpers.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

const std::string OPTIONS_HELP =
    "Options, before the path:\n"
    "  --help         show this text and exit\n"
    "  --version      show the name and version and exit\n"
    "  --progress     show the progress line on standard error even\n"
    "                 when it is not a terminal\n"
    "  --no-progress  no progress line, not even on a terminal\n"
    "  --idle         idle I/O scheduling class: yield the disk to\n"
    "                 every other process that uses it\n"
    "  --rate=MB/s    cap reads and writes together at MB/s\n"
    "                 (10^6 bytes per second, over about a second)\n"
    "  --check        compare each file with its refresh record and\n"
    "                 write nothing at all (no rewrite, no record)\n"
    "  --older-than=DAYS\n"
    "                 skip a file whose record says it was refreshed\n"
    "                 less than DAYS days ago and that was not\n"
    "                 modified since\n"
    "  --no-record    read and write no refresh records\n"
    "  --accept       refresh a file that changed without being\n"
    "                 modified anyway, and record it as it is now\n"
    "  --read-once    read a file without a record to prove it by\n"
    "                 once, not twice: saves one read of each such\n"
    "                 file, but a byte the disk misreads is then\n"
    "                 written back\n"
    "  --read-twice   the default: a file without a record to prove\n"
    "                 it by is read twice from the disk before it is\n"
    "                 rewritten, and refused when the reads disagree\n"
    "  --without-lease\n"
    "                 refresh a file that cannot be leased (one you\n"
    "                 may write but do not own, or on a file system\n"
    "                 that grants no lease), which is otherwise\n"
    "                 refused: another process's write that lands\n"
    "                 during a pass is then overwritten and lost;\n"
    "                 only changes of size or modification time\n"
    "                 between passes are detected\n"
    "  --json         one JSON object per line on standard output in\n"
    "                 place of the lines: one per file, per entry\n"
    "                 skipped or not read, and one for the summary\n"
    "  --quiet        print only what is not a success: failures,\n"
    "                 notes, skips that leave part of a tree out, and\n"
    "                 the summary\n"
    "  --metrics=FILE at the end of the run, write its counts and exit\n"
    "                 status to FILE in the Prometheus text format\n"
    "                 (for node_exporter's textfile collector),\n"
    "                 replacing it at once\n"
    "  --             end of the options; the next argument is the path\n"
    "The refresh record: a verified refresh keeps the file's SHA-256,\n"
    "the SHA-256 of each window, its size and its modification time\n"
    "in its extended attribute user.dunor.refresh. The next refresh\n"
    "proves each window it reads against that record, so the file is\n"
    "read once before it is written. A file without a record that\n"
    "still describes it (none yet, or the file was written since) is\n"
    "read twice before it is written, the two reads compared;\n"
    "--read-once reads it once. A file whose size and modification\n"
    "time are as recorded but whose bytes are not has changed without\n"
    "being written: it is refused and left as it is (--accept\n"
    "refreshes it anyway).\n"
    "Exit status:\n"
    "  0      refreshed and verified (--check: checked); a walk in\n"
    "         which no file failed\n"
    "  1      usage error\n"
    "  2      a file failed (not refreshed, not verified, changed\n"
    "         without being written), an entry of a walk could not\n"
    "         be read, or a line could not be written\n"
    "  128+n  stopped by signal n (SIGINT, SIGTERM, SIGHUP), or\n"
    "         by SIGPIPE (141) when standard output lost its reader\n";

TEST(CliOptions, HelpAndVersionOnStandardOutput) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"--help", "--bogus"},
                                               {"--idle", "--help", "x", "y", "z"}}) {
    RunResult r = run_tool(args);
    EXPECT_EQ(r.out, usage_text() + OPTIONS_HELP) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  RunResult r = run_tool({"--version"});
  EXPECT_TRUE(std::regex_match(r.out, std::regex("dunor_refresh [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A usage error is one line saying which, then, after an option error,
// the line that points to --help (as other command-line tools do), or,
// after an error in the operands, the usage text; status 1 either way, and
// the file is left alone.
TEST(CliOptions, UsageErrorsLeaveTheFileAlone) {
  TempDir dir;
  const std::string f = dir / "f";
  write_file(f, "untouched");
  set_old_times(f);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  const std::string bad_rate = " (must be a number of MB/s above 0, at most 1000000)\n";
  const std::string bad_days = " (must be a whole number from 1 to 1000000)\n";
  const std::string together = " cannot be used together\n";
  const std::string try_help = try_help_line();
  const std::string usage = usage_text();
  struct Case {
    std::vector<std::string> args;
    std::string first;  // the diagnostic, or none
    const std::string& then;
  };
  const Case cases[] = {
      // An unknown option, even before --help.
      {{"--bogus", f}, P + "unknown option '--bogus'\n", try_help},
      {{"--bogus", "--help"}, P + "unknown option '--bogus'\n", try_help},
      {{"--idle", "--x\ny", f}, P + "unknown option '--x\\ny'\n", try_help},
      // A value missing, unwanted or bad.
      {{"--rate", f}, P + "option '--rate' needs a value (--rate=MB/s)\n", try_help},
      {{"--idle=1", f}, P + "option '--idle' takes no value\n", try_help},
      {{"--rate=fast", f}, P + "invalid rate 'fast'" + bad_rate, try_help},
      {{"--rate=0", f, "2"}, P + "invalid rate '0'" + bad_rate, try_help},
      {{"--older-than=0", f}, P + "invalid number of days '0'" + bad_days, try_help},
      {{"--metrics", f}, P + "option '--metrics' needs a value (--metrics=FILE)\n", try_help},
      {{"--metrics=", f}, P + "invalid metrics file '' (must be a path)\n", try_help},
      {{"--json=yes", f}, P + "option '--json' takes no value\n", try_help},
      // Options that contradict each other.
      {{"--check", "--without-lease", f},
       P + "options '--check' and '--without-lease'" + together,
       try_help},
      {{"--without-lease", "--check", dir.path()},
       P + "options '--check' and '--without-lease'" + together,
       try_help},
      {{"--no-record", "--accept", f},
       P + "options '--no-record' and '--accept'" + together,
       try_help},
      {{"--read-twice", "--read-once", f},
       P + "options '--read-twice' and '--read-once'" + together,
       try_help},
      // Options and no path, or too many operands: the usage alone.
      {{}, "", usage},
      {{"--idle"}, "", usage},
      {{"--"}, "", usage},
      {{"--progress", f, "1", "2"}, "", usage},
      // The pass count is checked as before, after the options.
      {{"--idle", f, "4"}, P + "invalid pass count '4' (must be 1, 2 or 3)\n", usage},
      {{f, "--idle"}, P + "invalid pass count '--idle' (must be 1, 2 or 3)\n", usage},
      {{"--check", f, "1"}, P + "--check takes no pass count\n", usage},
      // A path of the wrong type.
      {{"--idle", dir / "fifo"},
       P + (dir / "fifo") +
           " is not a regular file or a directory (symlinks and special files are skipped)\n",
       usage},
  };
  for (const Case& c : cases) {
    RunResult r = run_tool(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.first + c.then) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
  }
  EXPECT_EQ(read_file(f), "untouched");
  EXPECT_EQ(lstat_of(f).st_mtim.tv_nsec, 987654321);
}

// Options change how a refresh runs, never what it prints: standard output
// is that of the plain command, for a file and for a tree.
TEST(CliOptions, OptionsKeepTheLinesOfThePlainCommand) {
  TempDir dir;
  write_file(dir / "f", random_bytes(100000, 3));
  ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
  write_file(dir / "tree/a", "a");
  ASSERT_EQ(symlink("a", (dir / "tree/l").c_str()), 0);
  for (const std::string& path : {dir / "f", dir / "tree"}) {
    const RunResult plain = run_tool({path, "2"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<std::vector<std::string>> variants = {{"--idle"},
                                                            {"--no-progress"},
                                                            {"--rate=1000"},
                                                            {"--"},
                                                            {"--idle", "--rate=0.5", "--"},
                                                            {"--without-lease"}};
    for (std::vector<std::string> args : variants) {
      args.push_back(path);
      args.push_back("2");
      RunResult r = run_tool(args);
      EXPECT_EQ(r.out, plain.out) << testing::PrintToString(args);
      EXPECT_EQ(r.err, "") << testing::PrintToString(args);
      EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
    }
  }
}

// A name that begins with one dash is a path; one that begins with two
// is reached after "--" (or as ./--name).
TEST(CliOptions, DashNamesArePaths) {
  TempDir dir;
  for (const char* name : {"-x", "-", "--help", "--"}) write_file(dir / name, name);
  Streams in_dir;
  in_dir.cwd = dir.path();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x"}, "-x"},
      {{"-"}, "-"},
      {{"--", "-x", "2"}, "-x"},
      {{"--", "--help"}, "--help"},
      {{"--", "--"}, "--"},
      {{"./--help"}, "./--help"},
  };
  for (const auto& [args, path] : cases) {
    StreamsResult r = run_tool_with(args, in_dir);
    const int passes = args.back() == "2" ? 2 : 1;
    const std::string content = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(r.out, success_line(path, content.size(), passes, sha256sum_of_bytes(content)))
        << testing::PrintToString(args);
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
  }
  StreamsResult r = run_tool_with({"-missing"}, in_dir);
  EXPECT_EQ(r.err, P + "cannot stat -missing: No such file or directory\n");
  EXPECT_EQ(r.status, 2);
}

// A full disk: the lost line is reported once and the status is 2; the
// refresh itself is done. (A reader that went away ends the run by SIGPIPE:
// signals_test.cc.)
TEST(CliOptions, LostStandardOutputIsStatusTwo) {
  TempDir dir;
  write_file(dir / "f", "bytes");
  ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
  write_file(dir / "tree/g", "more bytes");
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{dir / "f"}, {dir / "tree", "3"}, {"--help"}, {"--version"}}) {
    Streams s;
    s.out = full;
    StreamsResult r = run_tool_with(args, s);
    EXPECT_EQ(r.err, P + "write error on standard output\n") << testing::PrintToString(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.signal, 0) << testing::PrintToString(args);
  }
  close(full);
  EXPECT_EQ(read_file(dir / "f"), "bytes");
  EXPECT_EQ(read_file(dir / "tree/g"), "more bytes");
  // A usage error that prints nothing on standard output keeps status 1.
  Streams s;
  s.out = open("/dev/full", O_WRONLY | O_CLOEXEC);
  StreamsResult r = run_tool_with({}, s);
  close(s.out);
  EXPECT_EQ(r.err, usage_text());
  EXPECT_EQ(r.status, 1);
}

// A pipe that holds exactly `prefill` bytes and no more: the tool's first
// write to it blocks until the test reads.
struct FullPipe {
  int fds[2] = {-1, -1};
  FullPipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string fill(4096, 'x');
    while (write(fds[1], fill.data(), fill.size()) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
  }
  ~FullPipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  std::string drain_all() {  // after the writer is closed here
    close(fds[1]);
    fds[1] = -1;
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
};

// Waits, however long it takes, until `pid` sits in write(1, ...), and
// returns the length it asked to write; 0 when it ended without.
unsigned long wait_for_write_to_stdout(pid_t pid) {
  for (;;) {
    BlockedCall call;
    if (blocked_call(pid, &call) && call.number == SYS_write && call.args[0] == 1)
      return call.args[2];
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return 0;
    usleep(1000);
  }
}

std::string ionice_of(pid_t pid) {
  FILE* p = popen(("ionice -p " + std::to_string(pid)).c_str(), "r");
  char buf[256] = {};
  size_t n = p ? fread(buf, 1, sizeof buf - 1, p) : 0;
  if (p) pclose(p);
  return std::string(buf, n);
}

// While the tool waits to write its first line: that write is the header
// line alone (standard output is line-buffered into a pipe, so every line
// of a finished file is out before the next file starts), and its I/O
// class is idle with --idle, the inherited one without.
TEST(CliOptions, IdleClassAndLineBufferingSeenWhileBlocked) {
  BlockedCall probe;
  if (!blocked_call(getpid(), &probe) && !std::ifstream("/proc/self/syscall").good())
    GTEST_SKIP() << "this kernel has no /proc/PID/syscall";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
  write_file(dir / "tree/a", "a");
  const std::string expected = "refreshing directory " + (dir / "tree") + ":\n" +
                               success_line(dir / "tree/a", 1, 1, sha256sum_of(dir / "tree/a")) +
                               "summary: 1 file refreshed (1 pass each), 0 skipped, 0 failed\n";
  for (bool idle : {true, false}) {
    FullPipe pipe;
    Streams s;
    s.out = pipe.fds[1];
    std::vector<std::string> args{dir / "tree"};
    if (idle) args.insert(args.begin(), "--idle");
    int out = -1, err = -1;
    const pid_t pid = start_tool(args, s, &out, &err);
    const unsigned long length = wait_for_write_to_stdout(pid);
    EXPECT_EQ(length, ("refreshing directory " + (dir / "tree") + ":\n").size());
    const long prio = syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, pid);
    const std::string user_view = ionice_of(pid);
    const std::string drained_first = pipe.drain_all();
    StreamsResult r = wait_tool(pid, out, err);
    EXPECT_EQ(drained_first, std::string(4096, 'x') + expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    if (idle) {
      EXPECT_EQ(prio >> 13, 3) << prio;
      EXPECT_EQ(user_view, "idle\n");
    } else {
      EXPECT_NE(prio >> 13, 3) << prio;
      EXPECT_NE(user_view, "idle\n");
    }
  }
}

// On a terminal the progress line is drawn on standard error and erased
// before the results; standard output is what a pipe gets, byte for byte.
// Off a terminal there is none, unless asked for.
TEST(CliOptions, ProgressOnATerminalOnly) {
  TempDir dir;
  const std::string f = dir / "f";
  write_file(f, random_bytes(300000, 11));
  ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
  write_file(dir / "tree/a", "a");
  write_file(dir / "tree/b", "bb");
  // The files' blocks allocated, so that the walk takes them in the same
  // order of their data in every run.
  sync();
  struct Case {
    std::vector<std::string> args;
    std::string first_frame;  // what the terminal shows first
  };
  const Case cases[] = {
      {{f, "2"}, "\r0 B of 300 kB (0%), reading: " + f + "\x1b[K"},
      {{dir / "tree"}, "\rcounting: 0 files, 0 B\x1b[K"},
  };
  for (const Case& c : cases) {
    const RunResult piped = run_tool(c.args);
    ASSERT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    const StreamsResult term = run_tool_on_terminal(c.args);
    EXPECT_EQ(term.out, piped.out);
    EXPECT_EQ(term.status, 0);
    EXPECT_EQ(term.err.substr(0, c.first_frame.size()), c.first_frame) << term.err;
    ASSERT_GE(term.err.size(), 4u);
    EXPECT_EQ(term.err.substr(term.err.size() - 4), "\r\x1b[K") << term.err;
    EXPECT_EQ(term.err.find('\n'), std::string::npos) << term.err;

    std::vector<std::string> quiet = c.args;
    quiet.insert(quiet.begin(), "--no-progress");
    const StreamsResult off = run_tool_on_terminal(quiet);
    EXPECT_EQ(off.out, piped.out);
    EXPECT_EQ(off.err, "");

    std::vector<std::string> forced = c.args;
    forced.insert(forced.begin(), "--progress");
    const RunResult on = run_tool(forced);
    EXPECT_EQ(on.out, piped.out);
    // Off a terminal each redraw is a line of its own, without escapes.
    const std::string text = c.first_frame.substr(1, c.first_frame.size() - 4);
    EXPECT_EQ(on.err.substr(0, text.size() + 1), text + "\n") << on.err;
    EXPECT_EQ(on.err.find('\x1b'), std::string::npos) << on.err;
  }
}

// On a terminal narrower than the line, the name is cut in its middle:
// its start and its end stay, "..." between, and no frame is wider than
// the terminal less its last column.
TEST(CliOptions, ProgressCutsALongNameInItsMiddle) {
  TempDir dir;
  const std::string f = dir / "photos-of-the-summer-of-2024.raw";
  write_file(f, random_bytes(300000, 12));
  // 60 columns: 59 for the line, of which the figures and ": " take 29.
  const StreamsResult term = run_tool_on_terminal({f}, 60);
  EXPECT_EQ(term.out, success_line(f, 300000, 1, sha256sum_of(f)));
  EXPECT_EQ(term.status, 0);
  const std::string first = "\r0 B of 300 kB (0%), reading: " + f.substr(0, 14) + "..." +
                            f.substr(f.size() - 13) + "\x1b[K";
  EXPECT_EQ(term.err.substr(0, first.size()), first) << term.err;
  size_t frames = 0;
  for (size_t at = 0; (at = term.err.find('\r', at)) != std::string::npos; ++at) {
    const size_t end = term.err.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos) << term.err;
    const std::string frame = term.err.substr(at + 1, end - at - 1);
    if (frame.empty()) continue;  // the line erased
    ++frames;
    EXPECT_LE(frame.size(), 59u) << frame;
    // Later frames may add a rate and a time left, on a loaded machine
    // enough of them to leave no room for the name at all; where the name
    // is shown, it is cut in its middle.
    if (frame.find(": " + f.substr(0, 5)) != std::string::npos) {
      EXPECT_TRUE(frame.ends_with(".raw")) << frame;
      EXPECT_NE(frame.find("..."), std::string::npos) << frame;
    }
  }
  EXPECT_GE(frames, 1u) << term.err;
}

// Names the tool prints itself keep to one line and move no cursor.
TEST(CliOptions, ControlCharactersInNamesAreEscaped) {
  TempDir dir;
  const std::string missing = dir / "a\nverified";
  RunResult r = run_tool({missing});
  EXPECT_EQ(r.err, P + "cannot stat " + dir.path() + "/a\\nverified: No such file or directory\n");
  EXPECT_EQ(r.status, 2);
  const std::string fifo = dir / "f\x1b[2J\\";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  r = run_tool({fifo});
  EXPECT_EQ(r.err, P + dir.path() +
                       "/f\\033[2J\\\\ is not a regular file or a directory (symlinks and special "
                       "files are skipped)\n" +
                       usage_text());
  EXPECT_EQ(r.status, 1);
  // A backslash is doubled even where the name holds no control character.
  r = run_tool({dir / "back\\slash"});
  EXPECT_EQ(r.err, P + "cannot stat " + dir.path() + "/back\\\\slash: No such file or directory\n");
}

// The result lines of a refresh and of a walk name files as well. They are
// printed by the refresh and the walk themselves; these cases hold them to
// the same rule once those print through quote_name.
TEST(CliOptions, ANewlineInANameForgesNoLine) {
  TempDir dir;
  const std::string forged = dir / "a\nverified";
  write_file(forged, "abc");
  const std::string digest = sha256sum_of(forged);
  const std::string printed = dir.path() + "/a\\nverified";
  RunResult r = run_tool({forged});
  EXPECT_EQ(r.out, printed + ": 3 bytes, 1 pass, sha256 " + digest + ", verified unchanged\n");
  EXPECT_EQ(r.status, 0);
  r = run_tool({dir.path()});
  EXPECT_EQ(r.out, "refreshing directory " + dir.path() + ":\n" + printed +
                       ": 3 bytes, 1 pass, sha256 " + digest +
                       ", verified unchanged\nsummary: 1 file refreshed (1 pass each), 0 skipped, "
                       "0 failed\n");
  EXPECT_EQ(read_file(forged), "abc");
}

// Two names that would look alike if only control characters were escaped:
// one holds a backslash and an "n", the other a newline. In one walk their
// lines differ, and each reads back to its own name.
TEST(CliOptions, LookAlikeNamesPrintApart) {
  TempDir dir;
  const std::string tree = dir / "t";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  write_file(tree + "/a\\nb", "backslash");
  write_file(tree + "/a\nb", "newline");
  ASSERT_EQ(symlink("x", (tree + "/l\\033").c_str()), 0);
  ASSERT_EQ(symlink("x", (tree + "/l\033").c_str()), 0);
  RunResult r = run_tool({tree});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string backslash_line = tree + "/a\\\\nb: 9 bytes, 1 pass, sha256 " +
                                     sha256sum_of(tree + "/a\\nb") + ", verified unchanged\n";
  const std::string newline_line = tree + "/a\\nb: 7 bytes, 1 pass, sha256 " +
                                   sha256sum_of(tree + "/a\nb") + ", verified unchanged\n";
  const std::string links[] = {"skipped (symlink): " + tree + "/l\\\\033\n",
                               "skipped (symlink): " + tree + "/l\\033\n"};
  // Every line once, whatever the order of the directory; nothing else.
  std::string rest = r.out;
  for (const std::string& line :
       {"refreshing directory " + tree + ":\n", backslash_line, newline_line, links[0], links[1],
        std::string("summary: 2 files refreshed (1 pass each), 2 skipped, 0 failed\n")}) {
    const size_t at = rest.find(line);
    ASSERT_NE(at, std::string::npos) << line << " in " << r.out;
    rest.erase(at, line.size());
  }
  EXPECT_EQ(rest, "");
  EXPECT_NE(backslash_line, newline_line);
  EXPECT_NE(links[0], links[1]);
}

// A walk quotes every line it prints about an entry: a link whose name
// would clear the screen, and a file below a directory with a tab in its
// name, come out escaped; the summary counts them as ever.
TEST(CliOptions, AWalkQuotesTheNamesOfItsLines) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d\tir").c_str(), 0755), 0);
  write_file(dir / "d\tir/f", "xyz");
  ASSERT_EQ(symlink("f", (dir / "l\x1b[2J").c_str()), 0);
  const std::string digest = sha256sum_of(dir / "d\tir/f");
  RunResult r = run_tool({dir.path()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string file_line =
      dir.path() + "/d\\tir/f: 3 bytes, 1 pass, sha256 " + digest + ", verified unchanged\n";
  const std::string link_line = "skipped (symlink): " + dir.path() + "/l\\033[2J\n";
  EXPECT_NE(r.out.find(file_line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(link_line), std::string::npos) << r.out;
  EXPECT_EQ(r.out.size(), ("refreshing directory " + dir.path() + ":\n").size() + file_line.size() +
                              link_line.size() +
                              std::string("summary: 1 file refreshed (1 pass each), 1 skipped, "
                                          "0 failed\n")
                                  .size())
      << r.out;
}

}  // namespace
}  // namespace dunor::test
