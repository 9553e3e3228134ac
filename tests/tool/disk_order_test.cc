// The order in which a walk takes its files: a batch at a time, by where
// their data lies on the disk, on real file systems (an ext4 image on a
// loop device, whose blocks filefrag reads; a tmpfs, which does not say
// where anything lies), and the check's reads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "check.h"
#include "common/seed.h"
#include "disk_order.h"
#include "hooks.h"
#include "tool/record_helpers.h"
#include "tool/tool_helpers.h"
#include "walk.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

// A place on device `dev` at `offset`, or none.
DiskPlace at(dev_t dev, uint64_t offset) {
  return {dev, offset, true};
}
const DiskPlace NOWHERE{};

TEST(DiskOrder, KnownPlacesAreTakenByDeviceAndOffsetTheOthersKeepTheirPositions) {
  struct Case {
    const char* name;
    std::vector<DiskPlace> places;
    std::vector<size_t> order;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one", {at(1, 9)}, {0}},
      {"none known: the walk's order", {NOWHERE, NOWHERE, NOWHERE}, {0, 1, 2}},
      {"backwards on the disk", {at(1, 300), at(1, 200), at(1, 100)}, {2, 1, 0}},
      {"unknown ones keep their positions",
       {NOWHERE, at(1, 50), at(1, 10), NOWHERE, at(1, 30)},
       {0, 2, 4, 3, 1}},
      {"the same place: the walk's order", {at(1, 7), at(1, 3), at(1, 7), at(1, 3)}, {1, 3, 0, 2}},
      {"devices in the order first met, each by offset",
       {at(8, 5), at(3, 1), at(8, 2), at(3, 0)},
       {2, 0, 3, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(disk_order(c.places), c.order) << c.name;
}

// What the walk meets below a directory, in its order: pre-order, each
// directory's entries in the order readdir yields them.
struct Entry {
  enum Kind { FILE, LINK, LATER_NAME, DIR } kind;
  std::string path;
};

void walk_below(const std::string& dir, std::set<std::pair<dev_t, ino_t>>& seen,
                std::vector<Entry>& out) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const struct stat st = lstat_of(path);
    if (S_ISDIR(st.st_mode)) {
      out.push_back({Entry::DIR, path});
      walk_below(path, seen, out);
    } else if (S_ISLNK(st.st_mode)) {
      out.push_back({Entry::LINK, path});
    } else {
      const bool first = seen.insert({st.st_dev, st.st_ino}).second;
      out.push_back({first ? Entry::FILE : Entry::LATER_NAME, path});
    }
  }
}

std::vector<Entry> walk_order(const std::string& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<Entry> out;
  walk_below(root, seen, out);
  return out;
}

std::vector<std::string> files_of(const std::vector<Entry>& entries) {
  std::vector<std::string> files;
  for (const Entry& e : entries)
    if (e.kind == Entry::FILE) files.push_back(e.path);
  return files;
}

// The lines a walk of `entries` prints between its header and its summary,
// taking the files in batches of `batch` files in at most `dirs`
// directories, each in disk order: each file's line (`line_of`) when it is
// taken, every other entry's line as met.
template <typename LineOf>
std::string lines_in_batches(const std::vector<Entry>& entries, size_t batch, LineOf line_of,
                             size_t dirs = WALK_BATCH_DIRS) {
  std::string out;
  std::vector<std::string> held;
  std::set<std::string> held_dirs;
  auto take = [&] {
    for (const std::string& f : in_disk_order(held)) out += line_of(f);
    held.clear();
    held_dirs.clear();
  };
  for (const Entry& e : entries) {
    if (e.kind == Entry::LINK) out += "skipped (symlink): " + e.path + "\n";
    if (e.kind == Entry::LATER_NAME) out += "skipped (hard link): " + e.path + "\n";
    if (e.kind != Entry::FILE) continue;
    const std::string dir = e.path.substr(0, e.path.rfind('/'));
    if (held_dirs.count(dir) == 0 && held_dirs.size() == dirs) take();
    held_dirs.insert(dir);
    held.push_back(e.path);
    if (held.size() == batch) take();
  }
  take();
  return out;
}

std::string refreshed_line(const std::string& f) {
  return success_line(f, read_file(f).size(), 1, sha256sum_of(f));
}

std::string checked_line(const std::string& f) {
  return f + ": " + std::to_string(read_file(f).size()) + " bytes, sha256 " + sha256sum_of(f) +
         ", matches its record of \n";
}

// `text` with the date of each "matches its record of DATE" left out.
std::string without_dates(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  const std::string of = ", matches its record of ";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(of);
    out += (at == std::string::npos ? line : line.substr(0, at + of.size())) + "\n";
  }
  return out;
}

// Writes the files' bytes in the reverse of the walk's order, each written
// out before the next, so that their data lies on the disk in an order
// unlike the walk's; returns each file's bytes.
std::vector<std::string> write_backwards(const std::vector<std::string>& files, uint64_t seed,
                                         const std::string& except = "") {
  std::mt19937_64 rng(seed);
  std::vector<std::string> bytes(files.size());
  for (size_t i = files.size(); i-- > 0;) {
    if (files[i] == except) continue;
    bytes[i] = random_bytes(1024 + rng() % (64 << 10), rng());
    write_file(files[i], bytes[i]);
    sync_file_system(files[i]);
  }
  return bytes;
}

// A tree of three directories (one below another), files in each, an empty
// one, a link and a second name of a file in another directory, all names
// made before any data is written. Returns the walk's entries.
std::vector<Entry> make_tree(const std::string& root) {
  for (const std::string d : {"", "/a", "/a/deep", "/b"}) {
    EXPECT_EQ(mkdir((root + d).c_str(), 0755), 0) << d;
    for (int i = 0; i < 5; ++i) write_file(root + d + "/f" + std::to_string(i), "");
  }
  write_file(root + "/b/empty", "");
  EXPECT_EQ(symlink("f0", (root + "/a/link").c_str()), 0);
  EXPECT_EQ(link((root + "/a/f1").c_str(), (root + "/b/twin").c_str()), 0);
  return walk_order(root);
}

// Files written backwards on an ext4 disk: the walk refreshes them in the
// order of their first blocks (the empty file, which has none, in its
// place), prints every other line as met, refreshes each file once and
// under the first name met; the check takes them in the same order. Files
// of one window and, with the small-window build, of several.
TEST(WalkOrder, FilesAreTakenInTheOrderOfTheirDataOnAnExt4Disk) {
  LoopExt4 disk(32);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const std::string root = disk / "tree";
  const std::vector<Entry> entries = make_tree(root);
  const std::vector<std::string> files = files_of(entries);
  ASSERT_EQ(files.size(), 21u);
  const std::vector<std::string> bytes =
      write_backwards(files, test_seed("WalkOrder.Ext4"), root + "/b/empty");
  ASSERT_NE(in_disk_order(files), files) << "the data lies in walk order";
  EXPECT_EQ(first_block_of(root + "/b/empty"), -1);

  const std::string body = lines_in_batches(entries, WALK_BATCH_FILES, refreshed_line);
  // Files of one window, then (the small-window build) of several.
  for (const bool small_windows : {false, true}) {
    SCOPED_TRACE(small_windows ? "small windows" : "windows of the tool");
    RunOptions o;
    o.small_windows = small_windows;
    const RunResult r = run_tool({root}, o);
    EXPECT_EQ(r.out, "refreshing directory " + root + ":\n" + body +
                         "summary: 21 files refreshed (1 pass each), 2 skipped, 0 failed\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_file(files[i]), bytes[i]) << files[i];

    const RunResult c = run_tool({"--check", root}, o);
    EXPECT_EQ(without_dates(c.out), "checking directory " + root + ":\n" +
                                        lines_in_batches(entries, WALK_BATCH_FILES, checked_line) +
                                        "summary: 21 files checked, 2 skipped, 0 failed\n");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.status, 0);
  }
}

// Batches of three: each batch (three files as the walk meets them, across
// directories) in the order of its data, a hard link's later name skipped
// as met, whichever batch its first name fell in.
TEST(WalkOrder, EachBatchIsTakenInTheOrderOfItsData) {
  LoopExt4 disk(32);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const std::string root = disk / "tree";
  const std::vector<Entry> entries = make_tree(root);
  const std::vector<std::string> files = files_of(entries);
  write_backwards(files, test_seed("WalkOrder.Batches"), root + "/b/empty");
  const std::string body = lines_in_batches(entries, 3, refreshed_line);
  ASSERT_NE(body, lines_in_batches(entries, WALK_BATCH_FILES, refreshed_line));

  RecordOptions record;
  RefreshHooks hooks;
  hooks.record = &record;
  const Captured r = run_captured([&] { return refresh_tree(root.c_str(), 1, hooks, 3); });
  EXPECT_EQ(r.out, "refreshing directory " + root + ":\n" + body +
                       "summary: 21 files refreshed (1 pass each), 2 skipped, 0 failed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.result, 0);

  const Captured c = run_captured([&] { return check_tree(root.c_str(), RefreshHooks{}, 3); });
  EXPECT_EQ(without_dates(c.out), "checking directory " + root + ":\n" +
                                      lines_in_batches(entries, 3, checked_line) +
                                      "summary: 21 files checked, 2 skipped, 0 failed\n");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(c.result, 0);
}

// A file in each of more directories than a batch spans: a batch ends at
// its last directory, whatever its count of files.
TEST(WalkOrder, ABatchSpansABoundedNumberOfDirectories) {
  LoopExt4 disk(32);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const std::string root = disk / "tree";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  const size_t count = WALK_BATCH_DIRS + 6;
  for (size_t i = 0; i < count; ++i) {
    const std::string d = root + "/d" + std::to_string(i);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    write_file(d + "/f", "");
  }
  const std::vector<Entry> entries = walk_order(root);
  write_backwards(files_of(entries), test_seed("WalkOrder.Directories"));
  const std::string body = lines_in_batches(entries, WALK_BATCH_FILES, refreshed_line);
  ASSERT_NE(body, lines_in_batches(entries, WALK_BATCH_FILES, refreshed_line, count));
  const RunResult r = run_tool({root});
  EXPECT_EQ(r.out, "refreshing directory " + root + ":\n" + body +
                       "summary: " + std::to_string(count) +
                       " files refreshed (1 pass each), 0 skipped, 0 failed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A tmpfs, which answers no question about where data lies: the files are
// taken in the walk's order exactly.
TEST(WalkOrder, WhereTheFileSystemDoesNotTellTheWalksOrderStands) {
  if (!running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir dir;
  const std::string mnt = dir / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  ASSERT_TRUE(shell("mount -t tmpfs -o size=64m tmpfs '" + mnt + "'"));
  struct Unmount {
    std::string at;
    ~Unmount() { EXPECT_TRUE(shell("umount '" + at + "'")); }
  } unmount{mnt};
  const std::string root = mnt + "/tree";
  const std::vector<Entry> entries = make_tree(root);
  const std::vector<std::string> files = files_of(entries);
  write_backwards(files, test_seed("WalkOrder.Tmpfs"), root + "/b/empty");
  for (const std::string& f : files) EXPECT_EQ(first_block_of(f), -1) << f;

  std::string body;
  for (const Entry& e : entries) {
    if (e.kind == Entry::LINK) body += "skipped (symlink): " + e.path + "\n";
    if (e.kind == Entry::LATER_NAME) body += "skipped (hard link): " + e.path + "\n";
  }
  for (const std::string& f : files) body += refreshed_line(f);
  const RunResult r = run_tool({root});
  EXPECT_EQ(r.out, "refreshing directory " + root + ":\n" + body +
                       "summary: 21 files refreshed (1 pass each), 2 skipped, 0 failed\n");
  EXPECT_EQ(r.err, "note: " + files[0] +
                       " is on a file system without a disk (tmpfs); there is no medium to "
                       "refresh\n");
  EXPECT_EQ(r.status, 0);
}

// SIGINT while the third file of a batch (in disk order) is being opened
// for its refresh: that file is finished in order, no further file of the
// batch is started, the summary is printed and the process ends by the
// signal.
TEST(WalkOrder, AStopEndsTheBatch) {
  LoopExt4 disk(32);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const std::string root = disk / "tree";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  for (int i = 0; i < 6; ++i) write_file(root + "/f" + std::to_string(i), "");
  const std::vector<std::string> files = files_of(walk_order(root));
  const std::vector<std::string> bytes = write_backwards(files, test_seed("WalkOrder.Stop"));
  const std::vector<std::string> order = in_disk_order(files);
  ASSERT_NE(order, files);
  // The first open of an entry is the walk's own, for its place on the disk.
  RunOptions o = shim_options(order[2], "open:2:exec");
  o.env.emplace_back("DUNOR_FAULT_COMMAND", "kill -INT $PPID");
  const RunResult r = run_tool({root}, o);
  EXPECT_EQ(r.out, "refreshing directory " + root + ":\n" + refreshed_line(order[0]) +
                       refreshed_line(order[1]) +
                       "summary: 2 files refreshed (1 pass each), 0 skipped, 1 failed\n");
  EXPECT_EQ(r.err, P + order[2] + " not refreshed: stopped by SIGINT\n");
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.status, 130);
  for (size_t i = 0; i < order.size(); ++i)
    EXPECT_EQ(attr_of(order[i], "user.dunor.refresh") != "<none>", i < 2) << order[i];
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_file(files[i]), bytes[i]) << files[i];
}

// The check reads a file in pieces of CHECK_BUFFER_BYTES, sequential
// advice first, and asks for each next piece before it digests the one in
// hand; the walk's check reads the same way.
TEST(CheckReads, LongSequentialReadsEachNextPieceAskedForAhead) {
  TempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  const std::string f = tree + "/big";
  write_file(f, random_bytes(2 * CHECK_BUFFER_BYTES + 10, 5));
  const std::string piece = std::to_string(CHECK_BUFFER_BYTES);
  const std::string two = std::to_string(2 * CHECK_BUFFER_BYTES);
  const std::string expected = "fadvise 0 0 SEQUENTIAL = 0\nread " + piece + " = " + piece +
                               "\nfadvise " + piece + " " + piece + " WILLNEED = 0\nread " + piece +
                               " = " + piece + "\nfadvise " + two +
                               " 10 WILLNEED = 0\nread 10 = 10\n";
  for (const std::string& path : {f, tree}) {
    SCOPED_TRACE(path);
    const std::string log = dir / "log";
    unlink(log.c_str());
    const RunResult r = run_tool({"--check", path}, shim_options(f, "", log));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string reads;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("read ", 0) == 0 || line.rfind("fadvise ", 0) == 0) reads += line + "\n";
    EXPECT_EQ(reads, expected);
  }
}

}  // namespace
}  // namespace dunor::test
