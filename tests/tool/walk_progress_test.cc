// The progress line of a walk, run as the tool runs it (the counting pass,
// then the refresh of the tree, with the line on standard error off a
// terminal) on a clock that lets every state be drawn: its totals are what
// the walk refreshes, and it reaches them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hooks.h"
#include "progress.h"
#include "tool/record_helpers.h"
#include "tool/tool_helpers.h"
#include "walk.h"

namespace dunor::test {
namespace {

// Ten seconds later at every reading: each change of the line is drawn.
double jumping_clock() {
  static double now = 0;
  return now += 10;
}

// A tree with a file under three names, a link, and a file the user cannot
// write: the line counts each inode once, counts the failed file as done,
// and ends at all of its files and bytes.
TEST(WalkProgress, TotalsCountEachInodeOnceAndReachTheirEnd) {
  TempDir dir;
  const std::string root = dir / "tree";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  write_file(root + "/a", std::string(1000, 'a'));
  write_file(root + "/sub/b", std::string(20, 'b'));
  ASSERT_EQ(link((root + "/sub/b").c_str(), (root + "/sub/b2").c_str()), 0);
  ASSERT_EQ(link((root + "/sub/b").c_str(), (root + "/c").c_str()), 0);
  ASSERT_EQ(symlink("a", (root + "/link").c_str()), 0);
  const std::string ro = root + "/ro";
  write_file(ro, "read only!", 0444);
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  const bool root_user = running_as_root();
  if (root_user) {
    // The unprivileged user owns the others; the root-owned one it may not write.
    for (const char* f : {"/a", "/sub/b"}) give_to_user(root + f);
    ASSERT_EQ(chmod(ro.c_str(), 0644), 0);
  }

  const Captured c = run_captured(
      [&] {
        ProgressLine line(stderr, false, jumping_clock, 200);
        RefreshHooks hooks;
        hooks.progress = &line;
        count_tree(root.c_str(), &line);
        line.count_end(1);
        return refresh_tree(root.c_str(), 1, hooks);
      },
      root_user ? 65534 : 0);
  EXPECT_TRUE(c.out.ends_with("summary: 2 files refreshed (1 pass each), 3 skipped, 1 failed\n"))
      << c.out;
  EXPECT_EQ(c.result, 2);
  std::vector<std::string> progress;
  std::istringstream in(c.err);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with(TOOL_NAME)) progress.push_back(line);
  ASSERT_GE(progress.size(), 2u) << c.err;
  EXPECT_EQ(progress.front(), "counting: 0 files, 0 B");
  const std::string counted = "counting: 3 files, 1.03 kB";
  EXPECT_NE(std::find(progress.begin(), progress.end(), counted), progress.end()) << c.err;
  EXPECT_TRUE(progress.back().starts_with("3 of 3 files, 1.03 kB of 1.03 kB (100%), ")) << c.err;
  for (const std::string& line : progress)
    EXPECT_EQ(line.find(" of 4 files"), std::string::npos) << line;
  EXPECT_NE(c.err.find(TOOL_NAME + std::string(": cannot open ") + ro + " for writing"),
            std::string::npos)
      << c.err;
}

}  // namespace
}  // namespace dunor::test
