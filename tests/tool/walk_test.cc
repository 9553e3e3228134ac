// The directory walk as a user meets it: the header, one line per regular
// file and per skipped entry, the summary, and the exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "progress.h"
#include "tool/tool_helpers.h"
#include "walk.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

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

// Three branches 40 levels deep, one beside the first and one below it
// (from its 20th level), with a file at every level and a link and a FIFO
// on the way: the walk leaves and comes back to far more directories than
// it keeps open, with entries left in them, in whatever order the
// directories yield. Every file is refreshed, and the check of the same
// tree afterwards meets every file too.
TEST(Walk, ThreeBranchesFortyLevelsDeepBesideAndBelowEachOther) {
  TempDir dir;
  const std::string root = dir / "tree";
  make_dir(root);
  std::vector<std::string> lines;
  // A branch of 40 levels below `path`, named by `prefix`, a file in each;
  // returns the path of each level.
  auto branch = [&](std::string path, const std::string& prefix) {
    std::vector<std::string> levels;
    for (int level = 0; level < 40; ++level) {
      path += "/" + prefix + std::to_string(level);
      make_dir(path);
      const std::string f = path + "/f";
      const std::string content = prefix + "-" + std::to_string(level);
      write_file(f, content);
      lines.push_back(success_line(f, content.size(), 1, sha256sum_of_bytes(content)));
      levels.push_back(path);
    }
    return levels;
  };
  const std::vector<std::string> a = branch(root, "a");
  const std::vector<std::string> b = branch(root, "b");
  const std::vector<std::string> c = branch(a[19], "c");
  ASSERT_EQ(symlink("f", (b[25] + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((c[33] + "/fifo").c_str(), 0644), 0);
  lines.push_back("skipped (symlink): " + b[25] + "/link\n");
  lines.push_back("skipped (not a regular file): " + c[33] + "/fifo\n");

  RunResult r = run_tool({root});
  const std::string header = "refreshing directory " + root + ":\n";
  const std::string summary = "summary: 120 files refreshed (1 pass each), 2 skipped, 0 failed\n";
  std::vector<std::string> expected = lines;
  expected.push_back(header);
  expected.push_back(summary);
  EXPECT_EQ(sorted_lines(r.out), sorted(expected));
  EXPECT_TRUE(r.out.starts_with(header)) << r.out;
  EXPECT_TRUE(r.out.ends_with(summary)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = run_tool({"--check", root});
  EXPECT_TRUE(r.out.starts_with("checking directory " + root + ":\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("summary: 120 files checked, 2 skipped, 0 failed\n")) << r.out;
  EXPECT_EQ(sorted_lines(r.out).size(), 124u);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Trees of random shape: chains far deeper than the open-directory limit
// that fork at random levels, files, links and later names of a file
// anywhere. The walk meets every entry once, refreshes each file under
// one of its names, and the counting pass of the progress line counts
// exactly the files the walk refreshes.
TEST(Walk, TreesOfRandomShape) {
  std::mt19937_64 rng(test_seed("Walk.TreesOfRandomShape"));
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const std::string root = dir / "tree";
    make_dir(root);
    std::vector<std::string> dirs = {root};
    std::vector<std::string> others;              // the lines of links
    std::vector<std::vector<std::string>> names;  // each file's names
    std::vector<std::string> contents;            // each file's bytes
    for (int i = 0; i < 240; ++i) {
      // Mostly below one of the newest directories: deep chains that fork.
      const size_t span = rng() % 8 == 0 ? dirs.size() : std::min<size_t>(dirs.size(), 3);
      const std::string parent = dirs[dirs.size() - 1 - rng() % span];
      const std::string path = parent + "/d" + std::to_string(i);
      make_dir(path);
      dirs.push_back(path);
      const unsigned kind = static_cast<unsigned>(rng() % 6);
      if (kind == 0 || (kind == 1 && names.empty())) {
        contents.push_back("file " + std::to_string(i));
        names.push_back({path + "/f"});
        write_file(names.back()[0], contents.back());
      } else if (kind == 1) {
        std::vector<std::string>& its = names[rng() % names.size()];
        its.push_back(path + "/h");
        ASSERT_EQ(link(its[0].c_str(), its.back().c_str()), 0);
      } else if (kind == 2) {
        ASSERT_EQ(symlink(parent.c_str(), (path + "/up").c_str()), 0);
        others.push_back("skipped (symlink): " + path + "/up\n");
      }
    }
    size_t later_names = 0;
    for (const auto& its : names) later_names += its.size() - 1;
    const RunResult r = run_tool({root});
    const std::string header = "refreshing directory " + root + ":\n";
    const std::string summary =
        "summary: " + std::to_string(names.size()) + " files refreshed (1 pass each), " +
        std::to_string(others.size() + later_names) + " skipped, 0 failed\n";
    EXPECT_TRUE(r.out.starts_with(header)) << r.out;
    EXPECT_TRUE(r.out.ends_with(summary)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> got = sorted_lines(r.out);
    auto has = [&](const std::string& line) {
      return std::binary_search(got.begin(), got.end(), line);
    };
    for (const std::string& line : others) EXPECT_TRUE(has(line)) << line;
    for (size_t f = 0; f < names.size(); ++f) {
      // One name refreshed (whichever the walk met first), every other skipped.
      const std::string digest = sha256sum_of_bytes(contents[f]);
      int refreshed = 0;
      for (const std::string& name : names[f]) {
        if (has(success_line(name, contents[f].size(), 1, digest))) {
          ++refreshed;
        } else {
          EXPECT_TRUE(has("skipped (hard link): " + name + "\n")) << name;
        }
      }
      EXPECT_EQ(refreshed, 1) << names[f][0];
    }
    EXPECT_EQ(got.size(), 2 + others.size() + names.size() + later_names) << r.out;

    FILE* null = fopen("/dev/null", "w");
    ASSERT_NE(null, nullptr);
    {
      ProgressLine line(
          null, false, [] { return 0.0; }, 80);
      count_tree(root.c_str(), &line);
      EXPECT_EQ(line.state().files_total, names.size());
    }
    fclose(null);
  }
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

// A backup disk of hard-linked snapshots: one inode under four names, in
// several directories, is refreshed once, under the first name the walk
// meets; the other names are skipped and counted. A file whose second name
// lies outside the tree is refreshed as usual.
TEST(Walk, OneInodeUnderFourNamesIsRefreshedOnce) {
  TempDir dir;
  const std::string root = dir / "snapshots";
  make_dir(root);
  make_dir(root + "/day1");
  make_dir(root + "/day2");
  make_dir(root + "/day2/sub");
  const std::string content = random_bytes(50000, 4);
  const std::vector<std::string> names = {root + "/day1/photo", root + "/day2/photo",
                                          root + "/day2/sub/photo", root + "/copy"};
  write_file(names[0], content);
  for (size_t i = 1; i < names.size(); ++i) ASSERT_EQ(link(names[0].c_str(), names[i].c_str()), 0);
  const std::string single = root + "/day1/single";
  write_file(single, "linked from outside");
  ASSERT_EQ(link(single.c_str(), (dir / "outside").c_str()), 0);
  set_old_times(names[0]);
  const std::string digest = sha256sum_of_bytes(content);
  RunResult r = run_tool({root, "2"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("summary: 2 files refreshed (2 passes each), 3 skipped, 0 failed\n"))
      << r.out;
  EXPECT_NE(r.out.find(success_line(single, 19, 2, sha256sum_of(single))), std::string::npos);
  int refreshed = 0, skipped = 0;
  for (const std::string& name : names) {
    const bool was_refreshed =
        r.out.find(success_line(name, content.size(), 2, digest)) != std::string::npos;
    const bool was_skipped = r.out.find("skipped (hard link): " + name + "\n") != std::string::npos;
    EXPECT_NE(was_refreshed, was_skipped) << name << "\n" << r.out;
    refreshed += was_refreshed;
    skipped += was_skipped;
  }
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(skipped, 3);
  EXPECT_EQ(lstat_of(names[0]).st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(read_file(names[3]), content);
}

// 300 levels of long names: paths far longer than PATH_MAX, far more
// levels than the walk keeps open. Every file is reached, refreshed under
// its whole path and left with its bytes.
TEST(Walk, ThreeHundredLevelsBeyondPathMax) {
  TempDir dir;
  const std::string root = dir / "deep";
  make_dir(root);
  std::string path = root;
  std::vector<std::string> lines;
  std::vector<std::pair<int, std::string>> files;  // level, content
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<int> fds = {fd};
  for (int level = 0; level < 300; ++level) {
    const std::string name = "a-directory-name-of-some-length-" + std::to_string(level);
    ASSERT_EQ(mkdirat(fds.back(), name.c_str(), 0755), 0);
    fd = openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    path += "/" + name;
    if (level % 50 == 49 || level == 0) {
      const std::string content = "level " + std::to_string(level);
      const int f = openat(fd, "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ASSERT_EQ(write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(f);
      lines.push_back(success_line(path + "/file", content.size(), 1, sha256sum_of_bytes(content)));
      files.emplace_back(level, content);
    }
  }
  ASSERT_GT(path.size(), 2u * PATH_MAX);
  RunResult r = run_tool({root});
  const std::string header = "refreshing directory " + root + ":\n";
  const std::string summary = "summary: 7 files refreshed (1 pass each), 0 skipped, 0 failed\n";
  lines.push_back(header);
  lines.push_back(summary);
  EXPECT_EQ(sorted_lines(r.out), sorted(lines));
  EXPECT_TRUE(r.out.starts_with(header));
  EXPECT_TRUE(r.out.ends_with(summary));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (const auto& [level, content] : files) {
    const int f = openat(fds[static_cast<size_t>(level) + 1], "file", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    char buf[64];
    const ssize_t n = read(f, buf, sizeof buf);
    close(f);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), content);
  }
  for (int d : fds) close(d);
  // The temporary directory's own clean-up goes by whole paths.
  ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
}  // namespace dunor::test
