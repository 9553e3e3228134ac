// The refresh tool as a user meets it beside running mount daemons: the
// refusal of a served archive, the inside-mount note and the walk's headers.
// The refusal needs only a daemon in the process table; the rest needs real
// mounts of the stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mount/mount_helpers.h"
#include "support/sha256.h"

namespace dunor {
namespace {

using dunor_test::archive_bytes;
using dunor_test::FixtureEntry;
using dunor_test::make_dir;
using dunor_test::Mount;
using dunor_test::Process;
using dunor_test::read_file;
using dunor_test::run_tool;
using dunor_test::RunResult;
using dunor_test::TempDir;
using dunor_test::write_file;

const std::string TOOL = DUNOR_REFRESH_BIN;

std::string hex(const std::string& data) {
  char out[SHA256_HEX_SIZE];
  sha256_hex(data.data(), data.size(), out);
  return out;
}

std::string success(const std::string& path, const std::string& content, int passes = 1) {
  return path + ": " + std::to_string(content.size()) + " bytes, " + std::to_string(passes) +
         " pass" + (passes == 1 ? "" : "es") + ", sha256 " + hex(content) +
         ", verified unchanged\n";
}

std::string refused(const std::string& path, const std::string& mount_point) {
  return TOOL + ": " + path + " is mounted on " + mount_point +
         "; unmount it before refreshing (refreshing under a live mount would corrupt the "
         "daemon's in-memory index)\n";
}

std::string note(const std::string& path, const std::string& mount_point,
                 const std::string& archive) {
  return "note: " + path + " is inside mount " + mount_point + " (archive " + archive +
         "); the write goes through FUSE and the entry is re-encoded on repack\n";
}

struct FileState {
  std::string bytes;
  ino_t ino;
  struct timespec mtime;
};

FileState state_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {read_file(path), st.st_ino, st.st_mtim};
}

void expect_untouched(const FileState& before, const std::string& path) {
  FileState now = state_of(path);
  EXPECT_EQ(now.bytes, before.bytes) << path;
  EXPECT_EQ(now.ino, before.ino) << path;
  EXPECT_EQ(now.mtime.tv_sec, before.mtime.tv_sec) << path;
  EXPECT_EQ(now.mtime.tv_nsec, before.mtime.tv_nsec) << path;
}

// A daemon in the process table is enough to refuse its archive: the file is
// never opened, whatever name it is given by.
TEST(ToolRefusal, AnArchiveServedByARunningDaemonIsRefusedAndLeftAlone) {
  TempDir t;
  const std::string arch = t.name() + ".dunor";
  write_file(t / arch, archive_bytes({{"f", "content"}}));
  make_dir(t / "sub");
  ASSERT_EQ(symlink((t / arch).c_str(), (t / "sub/alias").c_str()), 0);
  const std::string mnt = t.name() + "-mnt";
  Process daemon(dunor_test::idle_bin(), {"/usr/bin/dunor_mount", "-o", "ro", arch, mnt}, t.path());
  ASSERT_TRUE(daemon.running());
  FileState before = state_of(t / arch);
  const struct {
    std::vector<std::string> args;
    std::string cwd, typed;
  } cases[] = {
      {{t / arch}, t.path(), t / arch},
      {{arch, "3"}, t.path(), arch},
      {{"../" + arch}, t / "sub", "../" + arch},
      {{"alias"}, t / "sub", "alias"},
  };
  for (const auto& c : cases) {
    RunResult r = run_tool(c.args, c.cwd);
    EXPECT_EQ(r.status, 2) << c.typed;
    EXPECT_EQ(r.out, "") << c.typed;
    EXPECT_EQ(r.err, refused(c.typed, t / mnt)) << c.typed;
  }
  expect_untouched(before, t / arch);

  // Another file of the same directory is not what the daemon serves.
  write_file(t / "other.dunor", "x");
  RunResult r = run_tool({"other.dunor"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, success("other.dunor", "x"));
  EXPECT_EQ(r.err, "");

  // With the daemon gone the archive is an ordinary file again.
  daemon.stop(SIGKILL);
  r = run_tool({arch}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, success(arch, before.bytes));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(t / arch), before.bytes);
}

TEST(ToolMounted, AServedArchiveIsRefusedWhileItsMountStaysUsable) {
  DUNOR_SKIP_WITHOUT_MOUNTS();
  TempDir t;
  // Relative names of a daemon can match under any scanner's directory, so
  // they carry the test directory's unique name.
  const std::string A = t.name() + ".dunor", M = t.name() + "-m";
  write_file(t / A, archive_bytes({{"docs/a.txt", "hello"}}));
  make_dir(t / M);
  Mount m(A, M, t.path());
  ASSERT_TRUE(m.ok());
  FileState before = state_of(t / A);
  RunResult r = run_tool({A}, t.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, refused(A, t / M));
  expect_untouched(before, t / A);
  EXPECT_EQ(read_file(t / M + "/docs/a.txt"), "hello");
}

// The stand-in keeps no extended attributes: a refresh there goes on
// without records, after one note per run naming the first file.
std::string no_records_note(const std::string& path) {
  return "note: " + path +
         " is on a file system without user extended attributes; no records are read or written "
         "there\n";
}

// The stand-in is a FUSE file system, whose daemon may change a file
// without an open the lease would see: one note per run (a walk says it
// once), before the file is opened, standard output as it was.
std::string fuse_note(const std::string& path) {
  return "note: " + path +
         " is on a file system shared beyond this machine (fuse); its lease keeps out only this "
         "machine's processes\n";
}

// Both notes of a run over the stand-in, for the first file met.
std::string mount_notes(const std::string& path) {
  return fuse_note(path) + no_records_note(path);
}

TEST(ToolMounted, AFileInsideAMountIsAnnouncedThenRefreshed) {
  DUNOR_SKIP_WITHOUT_MOUNTS();
  TempDir t;
  const std::string content = "hello, mounted world\n";
  write_file(t / "a.dunor", archive_bytes({{"docs/a.txt", content}, {"empty", ""}}));
  make_dir(t / "m");
  Mount m(t / "a.dunor", t / "m", t.path());
  ASSERT_TRUE(m.ok());
  const struct {
    std::vector<std::string> args;
    std::string cwd, typed, content;
    int passes;
  } cases[] = {
      {{t / "m/docs/a.txt"}, t.path(), t / "m/docs/a.txt", content, 1},
      {{"m/docs/a.txt", "2"}, t.path(), "m/docs/a.txt", content, 2},
      {{"./a.txt", "3"}, t / "m/docs", "./a.txt", content, 3},
      {{t / "m/empty"}, t.path(), t / "m/empty", "", 1},
  };
  for (const auto& c : cases) {
    RunResult r = run_tool(c.args, c.cwd);
    EXPECT_EQ(r.status, 0) << c.typed;
    EXPECT_EQ(r.out, note(c.typed, t / "m", t / "a.dunor") + success(c.typed, c.content, c.passes))
        << c.typed;
    EXPECT_EQ(r.err, mount_notes(c.typed)) << c.typed;
  }
  EXPECT_EQ(read_file(t / "m/docs/a.txt"), content);

  // With --json the note is an object of its own before the file's; the
  // notes on standard error stay.
  const std::string f = t / "m/docs/a.txt";
  RunResult r = run_tool({"--json", f}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"version\":1,\"type\":\"note\",\"path\":\"" + f + "\",\"message\":\"" + f +
                       " is inside mount " + t / "m" + " (archive " + t / "a.dunor" +
                       "); the write goes through FUSE and the entry is re-encoded on repack\"}\n"
                       "{\"version\":1,\"type\":\"file\",\"path\":\"" +
                       f + "\",\"size\":" + std::to_string(content.size()) +
                       ",\"verdict\":\"refreshed\",\"passes\":1,\"sha256\":\"" + hex(content) +
                       "\"}\n"
                       "{\"version\":1,\"type\":\"summary\",\"mode\":\"refresh\",\"walk\":false,"
                       "\"passes\":1,\"refreshed\":1,\"skipped\":0,\"failed\":0,\"bytes\":" +
                       std::to_string(content.size()) + ",\"silent_changes\":0}\n");
  EXPECT_EQ(r.err, mount_notes(f));
}

TEST(ToolMounted, TheWalkNamesTheMountOrTheDirectoryInsideIt) {
  DUNOR_SKIP_WITHOUT_MOUNTS();
  TempDir t;
  write_file(t / "a.dunor", archive_bytes({{"docs", "", true, 0755},
                                           {"docs/a.txt", "alpha"},
                                           {"docs/b.txt", "beta"},
                                           {"top", "top"}}));
  make_dir(t / "m");
  make_dir(t / "plain");
  Mount m(t / "a.dunor", t / "m", t.path());
  ASSERT_TRUE(m.ok());
  const std::string A = t / "a.dunor", M = t / "m";
  // The stand-in lists a directory's names in sorted order.
  const struct {
    std::vector<std::string> args;
    std::string cwd, out, first;  // `first`: the file the note names, if any
  } cases[] = {
      {{M},
       t.path(),
       "refreshing mount at " + M + ": (archive " + A + ")\n" +
           success(M + "/docs/a.txt", "alpha") + success(M + "/docs/b.txt", "beta") +
           success(M + "/top", "top") +
           "summary: 3 files refreshed (1 pass each), 0 skipped, 0 failed, 3 without a record\n",
       M + "/docs/a.txt"},
      // The header names the mount point as the table gives it, not the path typed.
      {{"m/", "2"},
       t.path(),
       "refreshing mount at " + M + ": (archive " + A + ")\n" +
           success("m/docs/a.txt", "alpha", 2) + success("m/docs/b.txt", "beta", 2) +
           success("m/top", "top", 2) +
           "summary: 3 files refreshed (2 passes each), 0 skipped, 0 failed, 3 without a record\n",
       "m/docs/a.txt"},
      {{"docs"},
       M,
       "refreshing directory docs inside mount " + M + " (archive " + A + ")\n" +
           success("docs/a.txt", "alpha") + success("docs/b.txt", "beta") +
           "summary: 2 files refreshed (1 pass each), 0 skipped, 0 failed, 2 without a record\n",
       "docs/a.txt"},
      {{"plain"},
       t.path(),
       "refreshing directory plain:\nsummary: 0 files refreshed (1 pass each), 0 skipped, 0 "
       "failed\n",
       ""},
  };
  for (const auto& c : cases) {
    RunResult r = run_tool(c.args, c.cwd);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.first.empty() ? "" : mount_notes(c.first)) << c.args[0];
  }
}

// A walk that crosses from a plain directory into the stand-in's mount says
// once, for the first file it meets there, that the mount's leases keep out
// only this machine's processes; the plain file gets no note, and the lines
// on standard output are those of any walk.
TEST(ToolMounted, AWalkIntoAMountNotesItsFileSystemOnce) {
  DUNOR_SKIP_WITHOUT_MOUNTS();
  TempDir t;
  write_file(t / "a.dunor", archive_bytes({{"docs", "", true, 0755},
                                           {"docs/a.txt", "alpha"},
                                           {"docs/b.txt", "beta"},
                                           {"top", "top"}}));
  make_dir(t / "tree");
  make_dir(t / "tree/m");
  write_file(t / "tree/plain", "plain");
  Mount m(t / "a.dunor", t / "tree/m", t.path());
  ASSERT_TRUE(m.ok());
  RunResult r = run_tool({"tree", "2"}, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, mount_notes("tree/m/docs/a.txt"));
  const std::string plain = success("tree/plain", "plain", 2);
  const std::string mounted = success("tree/m/docs/a.txt", "alpha", 2) +
                              success("tree/m/docs/b.txt", "beta", 2) +
                              success("tree/m/top", "top", 2);
  const std::string head = "refreshing directory tree:\n";
  // The mount keeps no records: its files are left without one.
  const std::string tail =
      "summary: 4 files refreshed (2 passes each), 0 skipped, 0 failed, 3 without a record\n";
  // The plain directory's names come in the order its file system gives.
  EXPECT_TRUE(r.out == head + plain + mounted + tail || r.out == head + mounted + plain + tail)
      << r.out;
  EXPECT_EQ(read_file(t / "tree/m/top"), "top");
  EXPECT_EQ(read_file(t / "tree/plain"), "plain");
}

// Only a file named on the command line is compared with running daemons:
// a served archive met during a walk is refreshed like any other file.
TEST(ToolMounted, AServedArchiveMetInAWalkIsRefreshed) {
  DUNOR_SKIP_WITHOUT_MOUNTS();
  TempDir t;
  make_dir(t / "tree");
  const std::string archive = archive_bytes({{"f", "served"}});
  write_file(t / "tree/x.dunor", archive);
  make_dir(t / "m");
  Mount m(t / "tree/x.dunor", t / "m", t.path());
  ASSERT_TRUE(m.ok());
  RunResult r = run_tool({"tree"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "refreshing directory tree:\n" + success("tree/x.dunor", archive) +
                       "summary: 1 file refreshed (1 pass each), 0 skipped, 0 failed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(t / "tree/x.dunor"), archive);
}

}  // namespace
}  // namespace dunor
