// The directory walk as a user meets it: the header, one line per regular
// file and per skipped entry, the summary, and the exit status.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

// The lines of `text`, each with its newline, sorted: a directory yields its
// entries in no particular order.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void make_dir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

TEST(Walk, EmptyDirectory) {
  TempDir dir;
  RunResult r = run_tool({dir.path()});
  EXPECT_EQ(r.out, "refreshing directory " + dir.path() +
                       ":\nsummary: 0 files refreshed (1 pass each), 0 skipped, 0 failed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Walk, SummaryPluralisesOnlyTheRefreshedCount) {
  struct Case {
    int files;
    int passes;
    const char* summary;
  };
  const Case cases[] = {
      {1, 1, "summary: 1 file refreshed (1 pass each), 0 skipped, 0 failed\n"},
      {1, 2, "summary: 1 file refreshed (2 passes each), 0 skipped, 0 failed\n"},
      {2, 1, "summary: 2 files refreshed (1 pass each), 0 skipped, 0 failed\n"},
      {0, 3, "summary: 0 files refreshed (3 passes each), 0 skipped, 0 failed\n"},
      {3, 3, "summary: 3 files refreshed (3 passes each), 0 skipped, 0 failed\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> lines = {"refreshing directory " + dir.path() + ":\n"};
    std::vector<std::string> file_lines;
    for (int i = 0; i < c.files; ++i) {
      // Built by append: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + std::string.
      const std::string f = dir / std::string("f").append(std::to_string(i));
      write_file(f, std::string(static_cast<size_t>(i) * 10, 'a'));
      file_lines.push_back(success_line(f, static_cast<size_t>(i) * 10, c.passes, sha256sum_of(f)));
    }
    RunResult r = run_tool({dir.path(), std::to_string(c.passes)});
    std::vector<std::string> expected = file_lines;
    expected.push_back(lines[0]);
    expected.push_back(c.summary);
    EXPECT_EQ(sorted_lines(r.out), sorted(expected)) << c.summary;
    EXPECT_EQ(r.out.substr(0, lines[0].size()), lines[0]);
    EXPECT_TRUE(r.out.ends_with(c.summary)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// The whole picture as an unprivileged user: nested directories, a link, a
// FIFO, an unreadable directory and a file that cannot be opened for
// writing. Links and special files are skipped and do not change the
// status; the failed file does.
TEST(Walk, NestedTreeWithSkippedEntriesAndAFailedFile) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root, to set up entries that the unprivileged user cannot reach";
  TempDir dir;
  const std::string root = dir / "tree";
  make_dir(root);
  make_dir(root + "/sub");
  make_dir(root + "/sub/deeper");
  make_dir(root + "/locked", 0000);
  write_file(root + "/locked/hidden", "never seen");
  const std::string a = root + "/a.txt", b = root + "/sub/b.bin", c = root + "/sub/deeper/c";
  const std::string ro = root + "/sub/ro.txt";
  write_file(a, "alpha\n");
  write_file(b, random_bytes(123457, 99));
  write_file(c, "");
  write_file(ro, "read only", 0444);
  for (const auto& f : {a, b, c, ro}) {
    set_old_times(f);
    give_to_user(f);
  }
  ASSERT_EQ(symlink("a.txt", (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (root + "/sub/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/sub/fifo").c_str(), 0666), 0);
  const std::string b_bytes = read_file(b);

  RunOptions as_user;
  as_user.unprivileged = true;
  RunResult r = run_tool({root, "2"}, as_user);
  const std::string header = "refreshing directory " + root + ":\n";
  const std::string summary = "summary: 3 files refreshed (2 passes each), 4 skipped, 1 failed\n";
  EXPECT_EQ(sorted_lines(r.out), sorted({
                                     header,
                                     success_line(a, 6, 2, sha256sum_of(a)),
                                     success_line(b, b_bytes.size(), 2, sha256sum_of(b)),
                                     success_line(c, 0, 2, sha256sum_of(c)),
                                     "skipped (symlink): " + root + "/link\n",
                                     "skipped (symlink): " + root + "/sub/dangling\n",
                                     "skipped (not a regular file): " + root + "/sub/fifo\n",
                                     summary,
                                 }));
  EXPECT_EQ(r.out.substr(0, header.size()), header);
  EXPECT_TRUE(r.out.ends_with(summary)) << r.out;
  EXPECT_EQ(sorted_lines(r.err), sorted({
                                     P + "cannot access " + root + "/locked; skipped\n",
                                     P + "cannot open " + ro + " for writing: Permission denied\n",
                                 }));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(a), "alpha\n");
  EXPECT_EQ(read_file(b), b_bytes);
  EXPECT_EQ(read_file(ro), "read only");
  EXPECT_TRUE(S_ISLNK(lstat_of(root + "/link").st_mode));
  EXPECT_EQ(lstat_of(a).st_mtim.tv_sec, 1100000000);
}

// Deeper than the walk's limit of open directory streams: every level is
// still walked.
TEST(Walk, TreeDeeperThanTheOpenDirectoryLimit) {
  TempDir dir;
  std::string path = dir.path();
  std::vector<std::string> lines;
  for (int level = 0; level < 3 * 20 / 2; ++level) {
    path += "/d" + std::to_string(level);
    make_dir(path);
    if (level % 7 == 6) {
      const std::string f = path + "/f";
      write_file(f, std::to_string(level));
      lines.push_back(success_line(f, std::to_string(level).size(), 1, sha256sum_of(f)));
    }
  }
  RunResult r = run_tool({dir.path()});
  const std::string header = "refreshing directory " + dir.path() + ":\n";
  const std::string summary = "summary: 4 files refreshed (1 pass each), 0 skipped, 0 failed\n";
  lines.push_back(header);
  lines.push_back(summary);
  EXPECT_EQ(sorted_lines(r.out), sorted(lines));
  EXPECT_TRUE(r.out.starts_with(header)) << r.out;
  EXPECT_TRUE(r.out.ends_with(summary)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A start directory the user cannot read is itself the one skipped entry.
TEST(Walk, UnreadableStartDirectoryIsSkipped) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root, to set up entries that the unprivileged user cannot reach";
  TempDir dir;
  const std::string locked = dir / "locked";
  make_dir(locked, 0000);
  write_file(locked + "/inside", "x");
  RunOptions as_user;
  as_user.unprivileged = true;
  RunResult r = run_tool({locked}, as_user);
  EXPECT_EQ(r.out, "refreshing directory " + locked +
                       ":\nsummary: 0 files refreshed (1 pass each), 1 skipped, 0 failed\n");
  EXPECT_EQ(r.err, P + "cannot access " + locked + "; skipped\n");
  EXPECT_EQ(r.status, 0);
}

// Skipped entries alone never fail the walk; a path with a trailing slash
// is used as typed.
TEST(Walk, OnlySkippedEntriesGiveStatusZero) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("fifo", (dir / "link").c_str()), 0);
  const std::string typed = dir.path() + "/";
  RunResult r = run_tool({typed, "3"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::istringstream in(r.out);
  std::string first, last, line;
  std::getline(in, first);
  EXPECT_EQ(first, "refreshing directory " + typed + ":");
  std::vector<std::string> middle;
  while (std::getline(in, line)) middle.push_back(line);
  ASSERT_FALSE(middle.empty());
  EXPECT_EQ(middle.back(), "summary: 0 files refreshed (3 passes each), 2 skipped, 0 failed");
  middle.pop_back();
  ASSERT_EQ(middle.size(), 2u);
  // The walk builds its paths from the argument as typed.
  for (const auto& l : middle) EXPECT_NE(l.find(typed), std::string::npos) << l;
}

// A walk whose directory is a symbolic link: the link named on the command
// line is followed by stat, yet the walk is physical: it reports the start
// as a link and goes no further.
TEST(Walk, DirectoryLinkNamedOnTheCommandLine) {
  TempDir dir;
  make_dir(dir / "real");
  write_file(dir / "real/f", "x");
  ASSERT_EQ(symlink("real", (dir / "via").c_str()), 0);
  RunResult r = run_tool({dir / "via"});
  EXPECT_EQ(r.out, "refreshing directory " + (dir / "via") +
                       ":\nskipped (symlink): " + (dir / "via") +
                       "\nsummary: 0 files refreshed (1 pass each), 1 skipped, 0 failed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace dunor::test
