// Other processes that open a file during its refresh without changing it
// (a backup reading it, coreutils' truncate, whose open does not wait), or
// that remove or rename it, for real: started by the fault shim at a
// chosen call of the tool's, their opens wait on the tool's lease in the
// kernel. The tool must say what happened, lose nothing of the file, and
// a walk must try such a file again at its end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "refresh.h"
#include "tool/tool_helpers.h"
#include "walk.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

std::string opened_line(const std::string& path) {
  return P + path +
         " was opened by another process during its refresh; not refreshed (nothing of it was "
         "lost)\n";
}

std::string vanished_line(const std::string& path) {
  return P + path + " was removed or renamed during its refresh; not refreshed\n";
}

std::string retry_note(const std::string& path) {
  return "note: " + path + " was opened by another process; tried again at the end of the walk\n";
}

RunOptions with_command(const std::string& path, const std::string& rules,
                        const std::string& command, bool small_windows = false) {
  RunOptions o = shim_options(path, rules);
  o.env.emplace_back("DUNOR_FAULT_COMMAND", command);
  o.small_windows = small_windows;
  return o;
}

// A reader that leaves the access time alone, so that the file's times
// show the tool's doing only.
std::string reader(const std::string& from, const std::string& to) {
  return "dd if='" + from + "' of='" + to + "' iflag=noatime status=none";
}

// The file holds `bytes`, mode 0640 and the times set_old_times gave it.
void expect_as_before(const std::string& f, const std::string& bytes) {
  const struct stat st = lstat_of(f);
  EXPECT_TRUE(read_file(f) == bytes) << f << ": its bytes changed";
  EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000) << f;
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321) << f;
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << f;
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789) << f;
}

// Three pieces, so that a pass has pieces before and after the other
// process's open.
const size_t SIZE = 2 * REFRESH_PIECE_BYTES + 4321;

// Where, in a refresh of two passes, another process opens the file. The
// one-piece file writes once per pass; the three-piece file three times;
// the small-window build's file of three windows and a bit writes each
// window's four pieces once per pass before the next window is read.
struct Moment {
  const char* name;
  size_t size;
  bool small_windows;
  const char* rules;
};
const Moment MOMENTS[] = {
    {"as pass 1 begins, one piece", 100000, false, "write:1:exec"},
    {"in the proof's second read, one piece", 100000, false, "read:2:exec"},
    {"within pass 1, three pieces", SIZE, false, "write:2:exec"},
    {"within pass 2, three pieces", SIZE, false, "write:5:exec"},
    {"within window 2's pass 1, small windows", 3 * SMALL_WINDOW_BYTES + 100, true,
     "write:10:exec"},
};

TEST(OpenedElsewhere, AReaderStopsTheRefreshAndGetsTheFilesBytes) {
  for (const Moment& m : MOMENTS) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    const std::string f = dir / "data", copy = dir / "copy";
    const std::string content = random_bytes(m.size, 11);
    write_file(f, content, 0640);
    set_old_times(f);
    const RunResult r =
        run_tool({f, "2"}, with_command(f, m.rules, reader(f, copy), m.small_windows));
    EXPECT_EQ(r.err, opened_line(f));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    expect_as_before(f, content);
    EXPECT_TRUE(read_file(copy) == content) << "the reader did not get the file's bytes";
  }
}

// coreutils' truncate opens the file with O_NONBLOCK: the open breaks the
// lease and fails at once with EAGAIN instead of waiting, so nothing is
// changed, whatever size it asked for.
TEST(OpenedElsewhere, ATruncateThatDoesNotWaitFailsAndChangesNothing) {
  for (const char* size : {"same", "0"}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string f = dir / "data";
    const std::string content = random_bytes(SIZE, 12);
    write_file(f, content, 0640);
    set_old_times(f);
    const std::string to = std::string(size) == "same" ? std::to_string(SIZE) : size;
    const std::string command = "truncate -s " + to + " '" + f + "' 2>'" + dir / "err" +
                                "'; echo $? >'" + dir / "status" + "'";
    const RunResult r = run_tool({f, "2"}, with_command(f, "write:2:exec", command));
    EXPECT_EQ(r.err, opened_line(f));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    expect_as_before(f, content);
    EXPECT_EQ(read_file(dir / "status"), "1\n");
    EXPECT_EQ(read_file(dir / "err"),
              "truncate: cannot open '" + f + "' for writing: Resource temporarily unavailable\n");
  }
}

// A file removed, or renamed away, during its refresh: its name no longer
// leads to it. A renamed file keeps its bytes, mode and times.
TEST(OpenedElsewhere, AFileRemovedOrRenamedDuringItsRefreshIsSaidToBe) {
  struct Case {
    const char* name;
    size_t size;
    bool small_windows;
    int passes;
    const char* rules;
    bool renames;  // else removes
  };
  const Case cases[] = {
      {"removed within pass 1", SIZE, false, 2, "write:2:exec", false},
      {"renamed within pass 1", SIZE, false, 2, "write:2:exec", true},
      {"renamed within pass 2", SIZE, false, 2, "write:5:exec", true},
      {"renamed between pass 1 and pass 2", SIZE, false, 3, "fadvise:3:exec@after", true},
      {"removed within window 2's pass, small windows", 3 * SMALL_WINDOW_BYTES + 100, true, 1,
       "write:6:exec", false},
      {"renamed within window 2's pass, small windows", 3 * SMALL_WINDOW_BYTES + 100, true, 1,
       "write:6:exec", true},
      // The verification's look at the name is the fourth stat of a
      // one-pass refresh of one window.
      {"renamed before the verification", 100000, false, 1, "stat:4:exec", true},
      {"removed before the verification", 100000, false, 1, "stat:4:exec", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string f = dir / "data", moved = dir / "moved";
    const std::string content = random_bytes(c.size, 13);
    write_file(f, content, 0640);
    set_old_times(f);
    const std::string command = c.renames ? "mv '" + f + "' '" + moved + "'" : "rm '" + f + "'";
    const RunResult r =
        run_tool({f, std::to_string(c.passes)}, with_command(f, c.rules, command, c.small_windows));
    EXPECT_EQ(r.err, vanished_line(f));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    struct stat st;
    EXPECT_NE(lstat(f.c_str(), &st), 0) << "the name leads somewhere";
    if (c.renames) expect_as_before(moved, content);
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at + 1));
    at = end + 1;
  }
  return lines;
}

// A walk over several branches, one of them deeper than the walk keeps
// directories open, in which another process opens one file during its
// refresh. The file is tried again at the walk's end, reached again by the
// names the walk came by: the note on standard error, every other file's
// line in the walk's order, then the file's own line, then the summary,
// which counts it once.
TEST(OpenedElsewhere, AWalkTriesAnOpenedFileAgainAtItsEnd) {
  struct Case {
    const char* name;
    int depth;          // of the file's directory below the tree
    const char* rules;  // "look:2" is the second try's look at the file
    const char* after;  // what the other process does once it has read the file
    const char* err;    // after the note: "" (refreshed), "opened", "vanished", "modified"
  };
  const Case cases[] = {
      {"a reader, then refreshed", 3, "write:1:exec,look:2:wait", "", ""},
      {"a reader, then refreshed, below the open limit", WALK_MAX_OPEN_DIRS + 5,
       "write:1:exec,look:2:wait", "", ""},
      {"a reader in each try", 3, "write:1:exec,look:2:wait,write:2:exec", "", "opened"},
      {"its branch moved away before the second try", 3, "write:1:exec,close:2:wait@after",
       "mv '{T}/a' '{T}/moved'", "vanished"},
      {"another file in its place before the second try", 3, "write:1:exec,close:2:wait@after",
       "cp -p '{F}' '{F}.new' && mv '{F}.new' '{F}'", "modified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string tree = dir / "tree";
    std::string branch = tree + "/a";
    for (int i = 1; i < c.depth; ++i) branch += "/d" + std::to_string(i);
    ASSERT_EQ(system(("mkdir -p '" + branch + "' '" + tree + "/e/f'").c_str()), 0);
    const std::string f = branch + "/read", copy = dir / "copy";
    const std::string content = random_bytes(30000, 14);
    write_file(f, content, 0640);
    set_old_times(f);
    const std::vector<std::string> others = {tree + "/a/x", tree + "/e/f/y", tree + "/z"};
    for (const std::string& o : others) write_file(o, o);
    std::string command = reader(f, copy);
    if (*c.after) {
      std::string after = c.after;
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"{T}", tree}, {"{F}", f}})
        for (size_t at; (at = after.find(key)) != std::string::npos;) after.replace(at, 3, value);
      command += " && " + after;
    }
    const RunResult r = run_tool({tree}, with_command(f, c.rules, command));
    const std::string how = c.err;
    const std::string modified =
        P + f + " was modified by another process; refusing to overwrite it\n";
    EXPECT_EQ(r.err, retry_note(f) + (how == "opened"     ? opened_line(f)
                                      : how == "vanished" ? vanished_line(f)
                                      : how == "modified" ? modified
                                                          : ""));
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines.front(), "refreshing directory " + tree + ":\n");
    EXPECT_EQ(lines.back(),
              how.empty() ? "summary: 4 files refreshed (1 pass each), 0 skipped, 0 failed\n"
                          : "summary: 3 files refreshed (1 pass each), 0 skipped, 1 failed\n");
    size_t others_end = lines.size() - 1;
    if (how.empty()) {
      EXPECT_EQ(lines[lines.size() - 2], success_line(f, content.size(), 1, sha256sum_of(f)));
      --others_end;
    }
    std::vector<std::string> middle(lines.begin() + 1, lines.begin() + others_end);
    std::vector<std::string> expected;
    for (const std::string& o : others)
      expected.push_back(success_line(o, o.size(), 1, sha256sum_of_bytes(o)));
    std::sort(middle.begin(), middle.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(middle, expected);
    EXPECT_EQ(r.status, how.empty() ? 0 : 2);
    EXPECT_TRUE(read_file(copy) == content) << "the reader did not get the file's bytes";
    const std::string now_at =
        how == "vanished" ? tree + "/moved" + f.substr((tree + "/a").size()) : f;
    const struct stat st = lstat_of(now_at);
    EXPECT_TRUE(read_file(now_at) == content);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  }
}

// A stop signal that comes before the second try ends the walk without
// it: the file gets its last word, counts as failed, and the run ends by
// the signal.
TEST(OpenedElsewhere, AStopBeforeTheSecondTryLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
  const std::string f = tree + "/a/read", copy = dir / "copy";
  const std::string content = random_bytes(30000, 15);
  write_file(f, content, 0640);
  set_old_times(f);
  // The other process reads the file once let go, then stops the tool (its
  // parent); the tool's last close of the file waits for it.
  const RunResult r = run_tool({tree}, with_command(f, "write:1:exec,close:2:wait@after",
                                                    reader(f, copy) + " && kill -TERM $PPID"));
  EXPECT_EQ(r.err, retry_note(f) + opened_line(f));
  EXPECT_EQ(r.out, "refreshing directory " + tree +
                       ":\nsummary: 0 files refreshed (1 pass each), 0 skipped, 1 failed\n");
  EXPECT_EQ(r.signal, SIGTERM);
  expect_as_before(f, content);
  EXPECT_TRUE(read_file(copy) == content) << "the reader did not get the file's bytes";
}

}  // namespace
}  // namespace dunor::test
