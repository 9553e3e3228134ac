// Mount awareness against real mounts of the dunor_mount stand-in: the
// kernel's own table, escapes and nesting, and the daemon scan behind it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mount.h"
#include "mount/mount_helpers.h"
#include "support/guard.h"

namespace dunor {
namespace {

using dunor_test::FixtureEntry;
using dunor_test::Mount;
using dunor_test::TempDir;
using dunor_test::take;
using dunor_test::archive_bytes;
using dunor_test::make_dir;
using dunor_test::read_file;
using dunor_test::write_file;

// "rc archive | mount point | remainder" of lookup_mount.
std::string lookup(const std::string& path) {
  char* a = nullptr;
  char* m = nullptr;
  char* r = nullptr;
  int rc = lookup_mount(path.c_str(), &a, &m, &r);
  // On failure the result is the bare code, such as "-1", and the out pointers are not read.
  if (rc != 0) return std::to_string(rc);
  return "0 " + take(a) + " | " + take(m) + " | " + take(r);
}

// Kept undecoded so that a test can look for the kernel's escapes themselves.
std::string raw_mount_table() {
  std::ifstream t("/proc/self/mounts");
  std::stringstream s;
  s << t.rdbuf();
  return s.str();
}

TEST(RealMount, ServesTheArchivesEntries) {
  DUNOR_SKIP_WITHOUT_MOUNTS();
  TempDir t;
  // Four shapes of path: a directory with its own mode and time, a file inside it, a name with a
  // leading "./", and a file whose parent directories have no entries.
  write_file(t / "a.dunor", archive_bytes({{"docs", "", true, 0750, 1600000000},
                                           {"docs/a.txt", "hello", false, 0640, 1600000001},
                                           {"./top", "top\n"},
                                           {"implied/dir/f", ""}}));
  make_dir(t / "m");
  Mount m(t / "a.dunor", t / "m", t.path());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(read_file(t / "m/docs/a.txt"), "hello");
  EXPECT_EQ(read_file(t / "m/top"), "top\n");
  EXPECT_EQ(read_file(t / "m/implied/dir/f"), "");
  struct stat st;
  ASSERT_EQ(stat((t / "m/docs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, 1600000000);
  ASSERT_EQ(stat((t / "m/docs/a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1600000001);
  EXPECT_EQ(st.st_size, 5);
  // Writes in place stay in the daemon's memory; the archive is not touched.
  std::string before = read_file(t / "a.dunor");
  {
    int fd = open((t / "m/docs/a.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Overwrites one byte at offset 0, turning "hello" into "Jello" with the length unchanged.
    ASSERT_EQ(pwrite(fd, "J", 1, 0), 1);
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
  }
  EXPECT_EQ(read_file(t / "m/docs/a.txt"), "Jello");
  EXPECT_EQ(read_file(t / "a.dunor"), before);
  // Unmounted by hand because the destructor would drop the result, which tells whether the daemon
  // exited with 0.
  EXPECT_TRUE(m.unmount());
  EXPECT_FALSE(dunor_test::mounted(t / "m"));
}

TEST(RealMount, ServesEncodedEntriesAndCorrectsBitErrors) {
  DUNOR_SKIP_WITHOUT_MOUNTS();
  TempDir t;
  std::string text;
  // Numbers repeat after 976, so the text is long and repetitive, a contrast to the noise below.
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i % 977) + " of text\n";
  // A fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  // The last two numbers are level and strength: both for the text and the noise, strength alone
  // for the empty file.
  write_file(t / "enc.dunor", archive_bytes({{"text.txt", text, false, 0644, 1, 6, 8},
                                             {"noise.bin", noise, false, 0600, 2, 9, 32},
                                             {"empty", "", false, 0644, 3, 0, 4}}));
  // One entry whose first codeword has taken two bit errors on the disk.
  std::string damaged = archive_bytes({{"f", text, false, 0644, 4, 0, 8}});
  // The payload starts after the 16-byte archive header, the 80-byte entry header and the one-byte
  // path "f", at offset 97.
  const size_t payload = 16 + 80 + 1;
  // Each XOR flips a single bit, at offsets 97 and 197. Both lie in the payload, so the header's
  // CRC-32 still holds.
  damaged[payload] ^= 0x10;
  damaged[payload + 100] ^= 0x01;
  write_file(t / "damaged.dunor", damaged);
  make_dir(t / "m");
  make_dir(t / "d");
  Mount m(t / "enc.dunor", t / "m", t.path());
  ASSERT_TRUE(m.ok());
  Mount d(t / "damaged.dunor", t / "d", t.path());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(read_file(t / "m/text.txt"), text);
  EXPECT_EQ(read_file(t / "m/noise.bin"), noise);
  EXPECT_EQ(read_file(t / "m/empty"), "");
  EXPECT_EQ(read_file(t / "d/f"), text);
}

TEST(RealMount, TheStandInKeepsItsWorkingDirectory) {
  DUNOR_SKIP_WITHOUT_MOUNTS();
  TempDir t;
  // Relative names of a daemon can match under any scanner's directory, so
  // they carry the test directory's unique name.
  const std::string A = t.name() + ".dunor", M = t.name() + "-m";
  write_file(t / A, dunor_test::empty_archive_bytes());
  make_dir(t / M);
  Mount m(A, M, t.path());
  ASSERT_TRUE(m.ok());
  char* a = nullptr;
  char* mp = nullptr;
  char* c = nullptr;
  // The words must come back relative, as the daemon was given them, with the working directory
  // separate; resolving them is left to the caller.
  ASSERT_EQ(read_daemon_cmdline(std::to_string(m.pid()).c_str(), &a, &mp, &c), 0);
  EXPECT_EQ(take(a), A);
  EXPECT_EQ(take(mp), M);
  EXPECT_EQ(take(c), t.path());
}

TEST(RealMount, LookupChoosesTheInnermostMountOnComponentBoundaries) {
  DUNOR_SKIP_WITHOUT_MOUNTS();
  TempDir t;
  // The "sub" entry gives the inner mount a directory to sit on inside the outer one.
  write_file(t / "outer.dunor",
             archive_bytes({{"sub", "", true, 0755}, {"docs/a.txt", "hello"}}));
  write_file(t / "inner.dunor", archive_bytes({{"x", "inner"}}));
  const std::string space_name = t.name() + "-space.dunor";
  write_file(t / space_name, archive_bytes({{"f", "f"}}));
  make_dir(t / "m");
  // "mx" begins with the name of the mount point "m"; a plain prefix comparison would wrongly
  // place it inside the mount.
  make_dir(t / "mx");
  write_file(t / "mx/file", "plain");
  make_dir(t / "with space");
  // The outer mount must come first, since m/sub exists only once it is served. Destructors run in
  // reverse, so the inner one is undone before the outer.
  Mount outer(t / "outer.dunor", t / "m", t.path());
  ASSERT_TRUE(outer.ok());
  Mount inner(t / "inner.dunor", t / "m/sub", t.path());
  ASSERT_TRUE(inner.ok());
  // The archive named relative to the daemon's working directory.
  Mount space(space_name, t / "with space", t.path(), {"-o", "ro", "poly=0x11d"});
  ASSERT_TRUE(space.ok());
  // The blank after the type makes the search match the whole type field, not just its beginning.
  EXPECT_NE(raw_mount_table().find(t.path() + "/with\\040space fuse.dunor_mount "),
            std::string::npos);

  const std::string outer_a = t / "outer.dunor", inner_a = t / "inner.dunor",
                    space_a = t / space_name;
  // In the expected texts / binds tighter than +, so each path is joined before the pieces are
  // strung together. An empty last part means the path is the mount point itself, with or without
  // a trailing slash.
  const struct {
    std::string path, want;
  } cases[] = {
      {t / "m/sub/x", "0 " + inner_a + " | " + t / "m/sub" + " | x"},
      {t / "m/sub", "0 " + inner_a + " | " + t / "m/sub" + " | "},
      {t / "m/docs/a.txt", "0 " + outer_a + " | " + t / "m" + " | docs/a.txt"},
      {t / "m/other", "0 " + outer_a + " | " + t / "m" + " | other"},
      {t / "m", "0 " + outer_a + " | " + t / "m" + " | "},
      {t / "m/", "0 " + outer_a + " | " + t / "m" + " | "},
      {t / "with space/f", "0 " + space_a + " | " + t / "with space" + " | f"},
      {t / "mx/file", "-1"},
      {t / "mx", "-1"},
      {t.path(), "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.path), c.want) << c.path;
  // Paths as typed go through canonical_path first.
  std::string before = take(getcwd(nullptr, 0));
  ASSERT_EQ(chdir((t / "mx").c_str()), 0);
  // From mx this resolves to m/sub/x under the test directory, which gives the same answer as the
  // first case.
  EXPECT_EQ(lookup("../m/sub/./x"), "0 " + inner_a + " | " + t / "m/sub" + " | x");
  ASSERT_EQ(chdir(before.c_str()), 0);

  // With the inner daemon gone its mount no longer counts (and is undone).
  EXPECT_TRUE(inner.unmount());
  // The same path that gave the inner archive with an empty remainder now falls to the outer one
  // with "sub".
  EXPECT_EQ(lookup(t / "m/sub"), "0 " + outer_a + " | " + t / "m" + " | sub");
}

TEST(RealMount, MountsOfOtherTypesAreNeverCandidates) {
  DUNOR_SKIP_WITHOUT_MOUNTS();
  TempDir t;
  write_file(t / "o.dunor", archive_bytes({{"f", "f"}}));
  make_dir(t / "o");
  // The subtype option changes the table's type to fuse.other_fs, and Mount has to be told so, or
  // it would wait for the default type until it timed out.
  Mount other(t / "o.dunor", t / "o", t.path(), {"-o", "subtype=other_fs"}, "fuse.other_fs");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(lookup(t / "o/f"), "-1");
  // The daemon itself is found; only the table's type decides.
  char* a = nullptr;
  EXPECT_EQ(find_archive_of_mount((t / "o").c_str(), &a), 0);
  EXPECT_EQ(take(a), t / "o.dunor");
}

}  // namespace
}  // namespace dunor
