// The read-only check of one file against its record, on real files with
// real extended attributes: each case checks the exact line or diagnostic,
// the result, and that the file is left exactly as it was (bytes, access,
// modification and change times, attributes). Silent corruption is made for
// real: bytes changed in place and the times put back with futimens.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check.h"
#include "common/seed.h"
#include "record.h"
#include "support/guard.h"
#include "support/sha256.h"
#include "tool/record_helpers.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";
constexpr time_t REFRESHED = 1798213781;
const std::string DATE = "2026-12-25 15:49:41 UTC";

// Replaces every "{P}" (the path) and "{D}" (the digest now) in `text`.
std::string fill(std::string text, const std::string& path, const std::string& digest) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{P}", path}, {"{D}", digest}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 3, value);
  }
  return text;
}

std::string digest_of(const std::string& bytes) {
  char hex[SHA256_HEX_SIZE];
  sha256_hex(bytes.data(), bytes.size(), hex);
  return hex;
}

// Stores the record a verified refresh of `path` at REFRESHED would store,
// with the digest `sha256` (of its bytes as they are now, unless a test
// says otherwise).
void record_file(const std::string& path, const std::string& sha256) {
  FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0) << path;
  struct stat st;
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  ASSERT_EQ(record_write(fd.get(), record_make(sha256.c_str(), st, REFRESHED)), RECORD_WRITTEN);
}

// Damage as a failing disk does it: bytes changed in place, and the access
// and modification times the file had put back, so that its status says
// nobody wrote it.
void damage_in_place(const std::string& path, off_t offset) {
  const struct stat st = lstat_of(path);
  FdGuard fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  unsigned char byte;
  ASSERT_EQ(pread(fd.get(), &byte, 1, offset), 1);
  byte ^= 0x10;
  ASSERT_EQ(pwrite(fd.get(), &byte, 1, offset), 1);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(futimens(fd.get(), times), 0);
  const struct stat now = lstat_of(path);
  ASSERT_EQ(now.st_mtim.tv_sec, st.st_mtim.tv_sec);
  ASSERT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
}

// An access time older than the modification time: a plain read moves it
// under the usual relatime mounts, one with O_NOATIME does not.
void set_times_a_read_would_move(const std::string& path) {
  set_old_times(path);
}

std::string silent_change_text(const std::string& recorded) {
  return P + "{P} changed since its refresh of " + DATE +
         " without being modified; not rewritten\n  sha256 recorded: " + recorded +
         "\n  sha256 now:      {D}\n";
}

enum class Setup { NONE, RECORDED, GARBAGE, UNKNOWN_VERSION, MODIFIED, DAMAGED };

// Prepares `path` holding `content` as `setup` says; returns the digest
// the record holds (empty when there is none).
std::string prepare(const std::string& path, const std::string& content, Setup setup) {
  write_file(path, content);
  set_times_a_read_would_move(path);
  const std::string digest = digest_of(content);
  switch (setup) {
    case Setup::NONE:
      return "";
    case Setup::GARBAGE:
      plant_attr(path, RECORD_ATTR_NAME, "sha256=" + digest);
      return "";
    case Setup::UNKNOWN_VERSION: {
      record_file(path, digest);
      std::string text = attr_of(path, RECORD_ATTR_NAME);
      text.replace(0, strlen(RECORD_VERSION), "dunor-refresh-9");
      plant_attr(path, RECORD_ATTR_NAME, text);
      return "";
    }
    case Setup::RECORDED:
      record_file(path, digest);
      return digest;
    case Setup::MODIFIED: {
      record_file(path, digest);
      // Written since: a new modification time, same size.
      const struct timespec times[2] = {{1000000000, 0}, {1200000000, 5}};
      utimensat(AT_FDCWD, path.c_str(), times, 0);
      return digest;
    }
    case Setup::DAMAGED:
      record_file(path, digest);
      damage_in_place(path, static_cast<off_t>(content.size() / 2));
      return digest;
  }
  return "";
}

struct Outcome {
  std::string out;
  std::string err;
  int result;
};

struct CheckCase {
  const char* name;
  Setup setup;
  std::string out;  // "{P}", "{D}" as in fill()
  std::string err;
  int result;
};

const std::vector<CheckCase>& check_cases() {
  static const std::vector<CheckCase> cases = {
      {"no record", Setup::NONE, "{P}: 100 bytes, sha256 {D}, no record\n", "", 0},
      {"matching record", Setup::RECORDED,
       "{P}: 100 bytes, sha256 {D}, matches its record of " + DATE + "\n", "", 0},
      {"garbage record", Setup::GARBAGE, "", "damaged", -1},
      {"record of an unknown version", Setup::UNKNOWN_VERSION, "", "damaged", -1},
      {"modified since its record", Setup::MODIFIED,
       "{P}: 100 bytes, sha256 {D}, modified since its record of " + DATE + "\n", "", 0},
      {"changed without being modified", Setup::DAMAGED, "", "silent", -1},
  };
  return cases;
}

// The check of a walk's entry at `path`: its directory opened, the entry
// checked by its name there.
int check_entry(const std::string& path, const struct stat& seen, RecordNotes* notes) {
  const size_t slash = path.rfind('/');
  FdGuard dir(open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return check_walk_entry(dir.get(), path.c_str() + slash + 1, path.c_str(), seen, notes);
}

// Runs the check of `path` in a child and returns what it printed.
Outcome run_check(const std::string& path, uid_t uid = 0) {
  const Captured c = run_captured(
      [&] {
        RecordNotes notes;
        return check_file(path.c_str(), &notes);
      },
      uid);
  return {c.out, c.err, c.result};
}

void expect_case(const CheckCase& c, const std::string& path, const std::string& recorded,
                 const Outcome& got) {
  const std::string now = digest_of(read_file(path));
  std::string err = c.err == "silent" ? silent_change_text(recorded) : c.err;
  if (c.err == "damaged")
    err = P + "{P} has a damaged refresh record (" +
          std::to_string(attr_of(path, RECORD_ATTR_NAME).size()) +
          " bytes that are not a record)\n";
  EXPECT_EQ(got.out, fill(c.out, path, now));
  EXPECT_EQ(got.err, fill(err, path, now));
  EXPECT_EQ(got.result, c.result);
}

class Check : public testing::Test {
 protected:
  void SetUp() override {
    if (setxattr(dir_.path().c_str(), "user.probe", "1", 1, 0) != 0) {
      GTEST_SKIP() << "the temporary folder's file system keeps no user extended attributes";
    }
  }
  TempDir dir_;
};

TEST_F(Check, EachRecordStateGivesItsLineAndChangesNothing) {
  const uint64_t seed = test_seed("check cases");
  for (const CheckCase& c : check_cases()) {
    SCOPED_TRACE(c.name);
    const std::string f = dir_ / c.name;
    const std::string recorded = prepare(f, random_bytes(100, seed), c.setup);
    const FileState before = state_of(f);
    const Outcome got = run_check(f);
    const FileState after = state_of(f);
    expect_case(c, f, recorded, got);
    expect_same_state(before, after);
  }
}

TEST_F(Check, AReadWithoutNoatimeWouldHaveMovedTheAccessTime) {
  // The premise of the unchanged access times above: on this mount a plain
  // read of such a file does move them.
  const std::string f = dir_ / "plain";
  write_file(f, "abc");
  set_times_a_read_would_move(f);
  const struct stat before = lstat_of(f);
  (void)read_file(f);
  const struct stat after = lstat_of(f);
  if (after.st_atim.tv_sec == before.st_atim.tv_sec) {
    GTEST_SKIP() << "this mount does not update access times on reading (noatime)";
  }
  SUCCEED();
}

TEST_F(Check, EveryPieceOfALargeFileCounts) {
  const uint64_t seed = test_seed("large check");
  std::mt19937_64 rng(seed);
  const size_t size = 2 * CHECK_BUFFER_BYTES + 1 + rng() % 4096;
  const std::string f = dir_ / "large";
  write_file(f, random_bytes(size, rng()));
  const std::string digest = sha256sum_of(f);  // computed independently
  record_file(f, digest);
  Outcome got = run_check(f);
  EXPECT_EQ(got.out, f + ": " + std::to_string(size) + " bytes, sha256 " + digest +
                         ", matches its record of " + DATE + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.result, 0);

  // One byte changed in the last piece, the times put back.
  damage_in_place(f, static_cast<off_t>(size - 1 - rng() % 1000));
  got = run_check(f);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, fill(silent_change_text(digest), f, sha256sum_of(f)));
  EXPECT_EQ(got.result, -1);
}

TEST_F(Check, EmptyFile) {
  const std::string f = dir_ / "empty";
  write_file(f, "");
  record_file(f, digest_of(""));
  const Outcome got = run_check(f);
  EXPECT_EQ(got.out,
            f + ": 0 bytes, sha256 " + digest_of("") + ", matches its record of " + DATE + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.result, 0);
}

TEST_F(Check, WhatCannotBeChecked) {
  const std::string file = dir_ / "file";
  write_file(file, "abc");
  const std::string link = dir_ / "link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string other = dir_ / "other";
  write_file(other, "abc");
  const struct stat file_seen = lstat_of(file);
  const struct stat other_seen = lstat_of(other);
  const std::string missing = dir_ / "missing";
  // A name that would make a line of its own is printed escaped.
  const std::string odd = dir_ / "two\nlines";
  write_file(odd, "abc");
  record_file(odd, digest_of("abc"));
  const std::string odd_printed = dir_ / "two\\nlines";
  const std::string abc = digest_of("abc");

  struct Case {
    const char* name;
    std::string path;
    const struct stat* walk_seen;  // null: as named on the command line
    std::string out;
    std::string err;
    int result;
  };
  const Case cases[] = {
      {"link named on the command line", link, nullptr,
       link + ": 3 bytes, sha256 " + abc + ", no record\n", "", 0},
      // An entry the walk saw as a regular file and that is no longer one is
      // skipped as the walk skips such entries.
      {"link met by the walk", link, &file_seen, "skipped (symlink): " + link + "\n", "", 1},
      {"FIFO met by the walk", fifo, &file_seen, "skipped (not a regular file): " + fifo + "\n", "",
       1},
      {"another file than the walk saw", file, &other_seen, "",
       P + file + " is no longer the file the walk saw; not checked\n", -1},
      {"the file the walk saw", file, &file_seen,
       file + ": 3 bytes, sha256 " + abc + ", no record\n", "", 0},
      {"FIFO", fifo, nullptr, "", P + "skipping " + fifo + " (not a regular file)\n", -1},
      {"a name with a newline", odd, nullptr,
       odd_printed + ": 3 bytes, sha256 " + abc + ", matches its record of " + DATE + "\n", "", 0},
      {"a missing name with a newline", odd + "x", nullptr, "",
       P + "cannot open " + odd_printed + "x: No such file or directory\n", -1},
      {"missing", missing, nullptr, "",
       P + "cannot open " + missing + ": No such file or directory\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Captured got = run_captured([&] {
      RecordNotes notes;
      return c.walk_seen ? check_entry(c.path, *c.walk_seen, &notes)
                         : check_file(c.path.c_str(), &notes);
    });
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.result, c.result);
  }
}

TEST_F(Check, AWalkEntryBeyondPathMax) {
  // 30 levels of 200-byte names: the printed path is longer than any path
  // the kernel takes, the entry is reached through its directory.
  const std::string level(200, 'd');
  std::vector<int> dirs{open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::string path = dir_.path();
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(mkdirat(dirs.back(), level.c_str(), 0755), 0);
    dirs.push_back(openat(dirs.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dirs.back(), 0);
    path += "/" + level;
  }
  path += "/f";
  ASSERT_GT(path.size(), size_t{PATH_MAX});
  const int leaf = dirs.back();
  {
    FdGuard f(openat(leaf, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(write(f.get(), "abc", 3), 3);
  }
  struct stat seen;
  ASSERT_EQ(fstatat(leaf, "f", &seen, AT_SYMLINK_NOFOLLOW), 0);
  const Captured got = run_captured([&] {
    RecordNotes notes;
    return check_walk_entry(leaf, "f", path.c_str(), seen, &notes);
  });
  EXPECT_EQ(got.out, path + ": 3 bytes, sha256 " + digest_of("abc") + ", no record\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.result, 0);
  // The tree is taken down the way it was built, from the bottom.
  unlinkat(leaf, "f", 0);
  for (size_t i = dirs.size() - 1; i > 0; --i) {
    close(dirs[i]);
    unlinkat(dirs[i - 1], level.c_str(), AT_REMOVEDIR);
  }
  close(dirs[0]);
}

TEST_F(Check, AnotherUserWithoutNoatimePermission) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to own a file another user reads";
  // Owned by root: the other user may read it but not open it with
  // O_NOATIME, and the check goes on without.
  const std::string f = dir_ / "readable";
  const std::string recorded = prepare(f, "abc", Setup::RECORDED);
  chmod(f.c_str(), 0644);
  Outcome got = run_check(f, 65534);
  EXPECT_EQ(got.out,
            f + ": 3 bytes, sha256 " + recorded + ", matches its record of " + DATE + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.result, 0);

  const std::string closed = dir_ / "closed";
  write_file(closed, "abc", 0600);
  got = run_check(closed, 65534);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, P + "cannot open " + closed + ": Permission denied\n");
  EXPECT_EQ(got.result, -1);
}

// The check in a process of its own under the fault shim: failing and
// interrupted calls, and another process changing or replacing the file
// while it is checked. Returns what the probe printed and its status.
Outcome run_probe(bool walk, const std::string& path, const std::string& rules,
                  const std::string& log) {
#ifdef DUNOR_FAULTSHIM
  const Captured c = run_captured([&] {
    setenv("LD_PRELOAD", DUNOR_FAULTSHIM, 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    setenv("DUNOR_FAULT_PATH", path.c_str(), 1);
    setenv("DUNOR_FAULTS", rules.c_str(), 1);
    setenv("DUNOR_FAULT_LOG", log.c_str(), 1);
    std::vector<std::string> args{TOOL_NAME};
    if (walk) args.push_back("--walk");
    args.push_back(path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(DUNOR_CHECK_PROBE_BIN, argv.data());
    return 127;
  });
  return {c.out, c.err, c.result};
#else
  (void)walk, (void)path, (void)rules, (void)log;
  return {"", "", 127};
#endif
}

size_t count_lines_starting(const std::string& text, const std::string& start) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, start.size(), start) == 0) ++n;
    const size_t nl = text.find('\n', at);
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return n;
}

TEST_F(Check, FaultsAndOtherProcesses) {
#ifndef DUNOR_FAULTSHIM
  GTEST_SKIP() << "the fault shim is not built here";
#endif
  const std::string MATCH = "{P}: 1000 bytes, sha256 {D}, matches its record of " + DATE + "\n";
  const std::string MOVED = P + "{P} changed while being checked; no verdict\n";
  struct Case {
    const char* name;
    bool walk;
    const char* rules;
    std::string out;
    std::string err;
    int status;
    enum { SAME, SAME_BUT_ATIME, CHANGED } after;  // CHANGED: by another process
    size_t opens;                                  // opens of the file the log shows
  };
  const Case cases[] = {
      // Without O_NOATIME the read may move the access time.
      {"O_NOATIME refused", false, "open:1:fail=EPERM", MATCH, "", 0, Case::SAME_BUT_ATIME, 2},
      {"O_NOATIME refused to a walk entry", true, "open:1:fail=EPERM", MATCH, "", 0,
       Case::SAME_BUT_ATIME, 2},
      {"open fails", false, "open:1:fail=EACCES", "", P + "cannot open {P}: Permission denied\n", 2,
       Case::SAME, 1},
      {"open fails after O_NOATIME was refused", false, "open:1:fail=EPERM,open:2:fail=EIO", "",
       P + "cannot open {P}: Input/output error\n", 2, Case::SAME, 2},
      {"read fails", false, "read:1:fail=EIO", "", P + "cannot read {P}: Input/output error\n", 2,
       Case::SAME, 1},
      {"read interrupted", false, "read:1:fail=EINTR", MATCH, "", 0, Case::SAME, 1},
      {"short read continues", false, "read:1:short=10,read:2:short=1", MATCH, "", 0, Case::SAME,
       1},
      {"cache advice refused", false, "fadvise:1:fail=EINVAL", MATCH, "", 0, Case::SAME, 1},
      // The look's status comes before any open.
      {"stat fails", false, "fstat:1:fail=EIO", "", P + "cannot stat {P}: Input/output error\n", 2,
       Case::SAME, 0},
      {"negative size", false, "fstat:1:negative", "", P + "{P} has a negative size; refusing\n", 2,
       Case::SAME, 0},
      {"look fails", false, "look:1:fail=EIO", "", P + "cannot open {P}: Input/output error\n", 2,
       Case::SAME, 0},
      {"second stat fails", false, "fstat:2:fail=EIO", "", MOVED, 2, Case::SAME, 1},
      {"file ends early", false, "read:1:zero", "", MOVED, 2, Case::SAME, 1},
      {"written while read", false, "read:1:poke=500@after", "", MOVED, 2, Case::CHANGED, 1},
      {"truncated while read", false, "read:1:shrink=100@after", "", MOVED, 2, Case::CHANGED, 1},
      {"grows while read", false, "read:1:grow=10@after", "", MOVED, 2, Case::CHANGED, 1},
      // Another process's change between the walk's look and the check's:
      // nothing is opened. Between the check's look and its open: the file
      // looked at is opened, and its name must still lead to it.
      {"replaced before the check looks at it", true, "look:1:replace", "",
       P + "{P} is no longer the file the walk saw; not checked\n", 2, Case::CHANGED, 0},
      {"replaced before the walk opens it", true, "open:1:replace", "",
       P + "{P} is no longer the file the walk saw; not checked\n", 2, Case::CHANGED, 1},
      {"replaced before it is opened", false, "open:1:replace", "", MOVED, 2, Case::CHANGED, 1},
      {"a link put in its place before the look", true, "look:1:symlink=/etc/hostname",
       "skipped (symlink): {P}\n", "", 0, Case::CHANGED, 0},
      {"a link put in its place", true, "open:1:symlink=/etc/hostname", "skipped (symlink): {P}\n",
       "", 0, Case::CHANGED, 1},
  };
  const uint64_t seed = test_seed("check faults");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = dir_ / c.name;
    const std::string content = random_bytes(1000, seed);
    prepare(f, content, Setup::RECORDED);
    const FileState before = state_of(f);
    const std::string log = dir_ / (std::string(c.name) + ".log");
    const Outcome got = run_probe(c.walk, f, c.rules, log);
    EXPECT_EQ(got.out, fill(c.out, f, digest_of(content)));
    EXPECT_EQ(got.err, fill(c.err, f, digest_of(content)));
    EXPECT_EQ(got.result, c.status);
    EXPECT_EQ(count_lines_starting(read_file(log), "open "), c.opens) << read_file(log);
    if (c.after != Case::CHANGED) expect_same_state(before, state_of(f), c.after == Case::SAME);
  }
}

TEST(CheckFileSystems, ReadOnlyExt4) {
  LoopExt4 fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  const uint64_t seed = test_seed("read-only check");
  std::vector<std::string> recorded;
  for (const CheckCase& c : check_cases()) {
    recorded.push_back(prepare(fs / c.name, random_bytes(100, seed), c.setup));
  }
  ASSERT_TRUE(fs.remount(true));
  for (size_t i = 0; i < check_cases().size(); ++i) {
    const CheckCase& c = check_cases()[i];
    SCOPED_TRACE(c.name);
    const std::string f = fs / c.name;
    const FileState before = state_of(f);
    const Outcome got = run_check(f);
    expect_case(c, f, recorded[i], got);
    expect_same_state(before, state_of(f));
  }
}

TEST(CheckFileSystems, RamfsNotesOnceAndChecksWithoutRecords) {
  Ramfs fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  const std::string a = fs / "a";
  const std::string b = fs / "b";
  write_file(a, "abc");
  write_file(b, "");
  const Captured got = run_captured([&] {
    RecordNotes notes;
    const int ra = check_entry(a, lstat_of(a), &notes);
    const int rb = check_entry(b, lstat_of(b), &notes);
    return ra == 0 && rb == 0 ? 0 : 1;
  });
  EXPECT_EQ(got.out, a + ": 3 bytes, sha256 " + digest_of("abc") + ", no record\n" + b +
                         ": 0 bytes, sha256 " + digest_of("") + ", no record\n");
  EXPECT_EQ(got.err, "note: " + a +
                         " is on a file system without user extended attributes; no records "
                         "are read or written there\n");
  EXPECT_EQ(got.result, 0);
}

}  // namespace
}  // namespace dunor::test
