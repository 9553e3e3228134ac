// The refresh record as a user meets it: the built tool run on real files
// with real extended attributes, records planted with setfattr (chosen
// refresh times, so that nothing depends on the clock), silent corruption
// made for real (bytes changed in place, the times put back with
// futimens), failing attribute calls and a read that returns other bytes
// through the fault shim. Each case checks the exact output, the status,
// and the file's bytes, blocks, times and attributes after.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "refresh.h"
#include "support/sha256.h"
#include "tool/record_helpers.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";
const std::string ATTR = "user.dunor.refresh";
constexpr time_t REFRESHED = 1798213781;
const std::string DATE = "2026-12-25 15:49:41 UTC";

std::string digest_of(const std::string& bytes) {
  char hex[SHA256_HEX_SIZE];
  sha256_hex(bytes.data(), bytes.size(), hex);
  return hex;
}

// The record text for `path` as it is now, written out here by hand.
std::string record_text(const std::string& path, const std::string& sha256, time_t refreshed) {
  const struct stat st = lstat_of(path);
  char text[256];
  snprintf(text, sizeof text, "dunor-refresh-1 sha256=%s size=%lld mtime=%lld.%09ld refreshed=%lld",
           sha256.c_str(), static_cast<long long>(st.st_size),
           static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
           static_cast<long long>(refreshed));
  return text;
}

void plant_record(const std::string& path, const std::string& sha256,
                  time_t refreshed = REFRESHED) {
  plant_attr(path, ATTR, record_text(path, sha256, refreshed));
}

std::string utc(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char out[64];
  strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return out;
}

std::string silent_change(const std::string& path, const std::string& recorded,
                          const std::string& now, const std::string& date = DATE) {
  return P + path + " changed since its refresh of " + date +
         " without being modified; not rewritten\n  sha256 recorded: " + recorded +
         "\n  sha256 now:      " + now + "\n";
}

// The calls of a run that wrote to the file, from the shim's trace.
std::vector<std::string> writes_in(const std::string& log) {
  std::vector<std::string> found;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("write ", 0) == 0 || line.rfind("pwrite ", 0) == 0) found.push_back(line);
  }
  return found;
}

// A file changed without being written is refused before a single byte is
// written: bytes, blocks, modification time and record exactly as the
// damage left them, status 2; --check says the same and changes nothing
// at all; --accept then refreshes it and records it as it is now. A file of
// one window and one of several (the small-window build) alike, with an
// old record (text) and a current one (binary); a current record with each
// window's digest names the window that differs.
TEST(RecordCli, SilentCorruptionIsNeverRewritten) {
  const uint64_t seed = test_seed("RecordCli.SilentCorruptionIsNeverRewritten");
  struct Case {
    const char* name;
    size_t size;
    bool small_windows;
    off_t damage_at;
    PlantedRecord form;
    const char* ranges;  // the lines naming what differs, when the record can tell
  };
  const Case cases[] = {
      {"one window, old record", 10000, false, 5000, PlantedRecord::TEXT, ""},
      {"one window, current record", 10000, false, 5000, PlantedRecord::WINDOW_DIGESTS, ""},
      {"last window of several, old record", 5 * SMALL_WINDOW_BYTES + 123, true,
       5 * SMALL_WINDOW_BYTES + 7, PlantedRecord::TEXT, ""},
      {"last window of several, current record of the whole digest only",
       5 * SMALL_WINDOW_BYTES + 123, true, 5 * SMALL_WINDOW_BYTES + 7, PlantedRecord::WHOLE_DIGEST,
       ""},
      {"first byte, old record", 3 * SMALL_WINDOW_BYTES, true, 0, PlantedRecord::TEXT, ""},
      {"first byte, current record of each window", 3 * SMALL_WINDOW_BYTES, true, 0,
       PlantedRecord::WINDOW_DIGESTS, "  bytes 0-16383 differ from the record\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string f = dir / "f";
    const std::string good = random_bytes(c.size, seed + c.size);
    const uint64_t window = c.small_windows ? SMALL_WINDOW_BYTES : REFRESH_WINDOW_BYTES;
    write_file(f, good);
    set_old_times(f);
    plant_record_of(f, good, c.form, REFRESHED, window);
    damage_in_place(f, c.damage_at, 3);
    const std::string damaged = read_file(f);
    const FileState before = state_of(f);
    const std::string log = dir / "log";
    RunOptions options = shim_options(f, "", log);
    options.small_windows = c.small_windows;

    RunResult r = run_tool({f}, options);
    EXPECT_EQ(r.out, "");
    const std::string hint = std::string("  (if the file was restored on purpose: ") + TOOL_NAME +
                             " --accept " + f + ")\n";
    if (*c.ranges) {
      EXPECT_EQ(r.err, P + f + " changed since its refresh of " + DATE +
                           " without being modified; not rewritten from byte 0 on\n" + c.ranges +
                           hint);
    } else {
      EXPECT_EQ(r.err, silent_change(f, digest_of(good), digest_of(damaged)) + hint);
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(writes_in(log), std::vector<std::string>{});
    const FileState after = state_of(f);
    EXPECT_EQ(after.bytes, damaged);
    EXPECT_EQ(after.attrs, before.attrs);
    EXPECT_EQ(after.st.st_blocks, before.st.st_blocks);
    EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec);
    EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
    EXPECT_EQ(after.st.st_atim.tv_sec, before.st.st_atim.tv_sec);

    // The check: the same report, nothing changed, not even a time.
    const FileState checked_before = state_of(f);
    r = run_tool({"--check", f});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, silent_change(f, digest_of(good), digest_of(damaged)) + c.ranges);
    EXPECT_EQ(r.status, 2);
    expect_same_state(checked_before, state_of(f));

    // Restored on purpose: --accept refreshes it and records it as it is.
    options = RunOptions{};
    options.small_windows = c.small_windows;
    r = run_tool({"--accept", f}, options);
    std::string accepted = success_line(f, c.size, 1, digest_of(damaged));
    accepted.insert(accepted.size() - 1, "; record replaced (was sha256 " + digest_of(good) + ")");
    EXPECT_EQ(r.out, accepted);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(f), damaged);
    RefreshRecord record;
    ASSERT_TRUE(record_of(f, &record));
    EXPECT_EQ(record.version, 2);
    EXPECT_EQ(record.sha256, digest_of(damaged));
    const bool several = damaged.size() > window;
    EXPECT_EQ(record.windows,
              several ? window_digests_of(damaged, window) : std::vector<WindowDigest>{});
    r = run_tool({"--check", f});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// What a refresh does with each kind of record it finds, and the record it
// leaves: the digest verified, the size, the modification time as the file
// keeps it (put back), the time of the refresh; the success line as
// without records; other attributes and the times untouched.
TEST(RecordCli, EachKindOfRecordAndTheRecordLeft) {
  enum class Found { NONE, MATCHING, OLD_MATCHING, MODIFIED, GARBAGE, UNKNOWN_VERSION, OVERLONG };
  const struct {
    const char* name;
    Found found;
  } cases[] = {
      {"no record", Found::NONE},
      {"a record that matches", Found::MATCHING},
      {"an old record (text) that matches", Found::OLD_MATCHING},
      {"written since its record (new modification time)", Found::MODIFIED},
      {"garbage", Found::GARBAGE},
      {"unknown version", Found::UNKNOWN_VERSION},
      {"longer than any record", Found::OVERLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string f = dir / "notes.txt";
    const std::string content = "twelve bytes";
    write_file(f, content);
    set_old_times(f);
    plant_attr(f, "user.other", "kept");
    switch (c.found) {
      case Found::NONE:
        break;
      case Found::MATCHING:
        plant_record_of(f, content, PlantedRecord::WINDOW_DIGESTS, REFRESHED, REFRESH_WINDOW_BYTES);
        break;
      case Found::OLD_MATCHING:
        plant_record(f, digest_of(content));
        break;
      case Found::MODIFIED: {
        // Recorded with other bytes, then written: a new modification time.
        plant_record_of(f, "other bytes!", PlantedRecord::WINDOW_DIGESTS, REFRESHED,
                        REFRESH_WINDOW_BYTES);
        const struct timespec times[2] = {{1000000000, 0}, {1200000000, 5}};
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        break;
      }
      case Found::GARBAGE:
        plant_attr(f, ATTR, "sha256=" + digest_of("other bytes!"));
        break;
      case Found::UNKNOWN_VERSION: {
        std::string text = record_text(f, digest_of("other bytes!"), REFRESHED);
        text.replace(0, strlen("dunor-refresh-1"), "dunor-refresh-2");
        plant_attr(f, ATTR, text);
        break;
      }
      case Found::OVERLONG:
        plant_attr(f, ATTR,
                   record_text(f, digest_of("other bytes!"), REFRESHED) + std::string(200, ' '));
        break;
    }
    const struct stat before = lstat_of(f);
    const bool damaged = c.found == Found::GARBAGE || c.found == Found::UNKNOWN_VERSION ||
                         c.found == Found::OVERLONG;
    const std::string note = "note: " + f + " has a damaged refresh record (" +
                             std::to_string(attr_of(f, ATTR).size()) +
                             " bytes that are not a record); it is proven as a file without one "
                             "and its record replaced\n";
    const time_t started = time(nullptr);
    const RunResult r = run_tool({f});
    const time_t ended = time(nullptr);
    EXPECT_EQ(r.out, success_line(f, content.size(), 1, digest_of(content)));
    EXPECT_EQ(r.err, damaged ? note : "");
    EXPECT_EQ(r.status, 0);
    const struct stat after = lstat_of(f);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
    EXPECT_EQ(attr_of(f, "user.other"), "kept");
    // The record left is the binary form, small enough for the inode.
    EXPECT_LE(attr_of(f, ATTR).size(), 56u);
    RefreshRecord record;
    ASSERT_TRUE(record_of(f, &record)) << attr_of(f, ATTR);
    EXPECT_EQ(record.version, 2);
    EXPECT_EQ(record.sha256, digest_of(content));
    EXPECT_EQ(record.size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(record.mtime_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(record.mtime_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(record.windows, std::vector<WindowDigest>{});
    EXPECT_GE(record.refreshed, started);
    EXPECT_LE(record.refreshed, ended);
  }
}

// --no-record: no record read (a mismatching one does not stop the
// refresh) and none written or changed; the output as it always was.
TEST(RecordCli, NoRecordReadsAndWritesNone) {
  TempDir dir;
  const std::string f = dir / "f";
  const std::string g = dir / "g";
  write_file(f, "content of f");
  write_file(g, "content of g");
  plant_record(f, digest_of("what it was"));
  const std::string planted = attr_of(f, ATTR);
  RunResult r = run_tool({"--no-record", f, "2"});
  EXPECT_EQ(r.out, success_line(f, 12, 2, digest_of("content of f")));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(attr_of(f, ATTR), planted);
  r = run_tool({"--no-record", g});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(attr_of(g, ATTR), "<none>");
}

// --older-than=DAYS skips a file refreshed less than DAYS days ago that was
// not modified since, and refreshes the others: an older record, none, one
// whose file was modified since; a walk counts the skipped ones.
TEST(RecordCli, OlderThanSkipsOnlyWhatIsNotDue) {
  TempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  const time_t now = time(nullptr);
  const time_t recent = now - 86400;  // a day ago: within 3 days by two days
  const time_t old = now - 10 * 86400;
  const std::string recent_f = tree + "/recent", old_f = tree + "/old", none_f = tree + "/none",
                    modified_f = tree + "/modified";
  for (const std::string& f : {recent_f, old_f, none_f, modified_f}) {
    write_file(f, f);
    set_old_times(f);
  }
  // A current record (binary), an old one (text) and a current one again.
  plant_record_of(recent_f, recent_f, PlantedRecord::WINDOW_DIGESTS, recent, REFRESH_WINDOW_BYTES);
  plant_record(old_f, digest_of(old_f), old);
  plant_record_of(modified_f, modified_f, PlantedRecord::WHOLE_DIGEST, recent);
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, modified_f.c_str(), times, 0), 0);
  const std::string recent_record = attr_of(recent_f, ATTR);
  const FileState recent_before = state_of(recent_f);

  RunResult r = run_tool({"--older-than=3", tree});
  std::vector<std::string> expected = {
      "refreshing directory " + tree + ":",
      "skipped (refreshed " + utc(recent) + "): " + recent_f,
  };
  for (const std::string& f : {old_f, none_f, modified_f}) {
    std::string line = success_line(f, f.size(), 1, digest_of(f));
    line.pop_back();
    expected.push_back(line);
  }
  expected.push_back("summary: 3 files refreshed (1 pass each), 1 skipped, 0 failed");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_bare_lines(r.out), expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expect_same_state(recent_before, state_of(recent_f));
  EXPECT_EQ(attr_of(recent_f, ATTR), recent_record);
  for (const std::string& f : {old_f, none_f, modified_f}) {
    RefreshRecord record;
    ASSERT_TRUE(record_of(f, &record)) << f;
    EXPECT_EQ(record.version, 2) << f;
    EXPECT_EQ(record.sha256, digest_of(f)) << f;
    EXPECT_GE(record.refreshed, now) << f;
  }

  // A single file that is not due: its line, status 0; a shorter limit
  // makes it due.
  r = run_tool({"--older-than=2", recent_f});
  EXPECT_EQ(r.out, "skipped (refreshed " + utc(recent) + "): " + recent_f + "\n");
  EXPECT_EQ(r.status, 0);
  r = run_tool({"--older-than=1", recent_f});
  EXPECT_EQ(r.out, success_line(recent_f, recent_f.size(), 1, digest_of(recent_f)));
  EXPECT_EQ(r.status, 0);
}

// The walk's check: one line per file, the mismatch on standard error, the
// walk's skip lines, its summary; status 2 on any mismatch; nothing of any
// file changed.
TEST(RecordCli, CheckOfATree) {
  TempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  const std::string good = tree + "/good", none = tree + "/none", bad = tree + "/bad",
                    link = tree + "/link", hard = tree + "/hard";
  for (const std::string& f : {good, none, bad}) {
    write_file(f, "content " + f);
    set_old_times(f);
  }
  plant_record_of(good, "content " + good, PlantedRecord::WINDOW_DIGESTS, REFRESHED,
                  REFRESH_WINDOW_BYTES);
  plant_record(bad, digest_of("content " + bad));
  damage_in_place(bad, 2);
  const std::string damaged = read_file(bad);
  set_old_times(bad);
  ASSERT_EQ(symlink("good", link.c_str()), 0);
  ASSERT_EQ(::link(good.c_str(), hard.c_str()), 0);
  std::vector<FileState> before;
  for (const std::string& f : {good, none, bad}) before.push_back(state_of(f));

  RunResult r = run_tool({"--check", tree});
  // The hard link's two names: the first met is checked, the other skipped.
  const bool good_first = r.out.find(good + ":") != std::string::npos;
  const std::string checked = good_first ? good : hard, other = good_first ? hard : good;
  std::vector<std::string> expected = {
      "checking directory " + tree + ":",
      checked + ": " + std::to_string(("content " + good).size()) + " bytes, sha256 " +
          digest_of("content " + good) + ", matches its record of " + DATE,
      none + ": " + std::to_string(("content " + none).size()) + " bytes, sha256 " +
          digest_of("content " + none) + ", no record",
      "skipped (symlink): " + link,
      "skipped (hard link): " + other,
      "summary: 2 files checked, 2 skipped, 1 failed",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_bare_lines(r.out), expected);
  EXPECT_EQ(r.err, silent_change(bad, digest_of("content " + bad), digest_of(damaged)));
  EXPECT_EQ(r.status, 2);
  int i = 0;
  for (const std::string& f : {good, none, bad}) {
    SCOPED_TRACE(f);
    expect_same_state(before[i++], state_of(f));
  }

  ASSERT_EQ(unlink(bad.c_str()), 0);
  r = run_tool({"--check", tree});
  EXPECT_NE(r.out.find("summary: 2 files checked, 2 skipped, 0 failed\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 0);
}

// The attribute calls failing for real, through the shim: a record that
// cannot be read fails the file untouched; one that cannot be written
// fails nothing and says so at the end of the success line; a file system
// that keeps no user attributes gets the note.
TEST(RecordCli, FailingAttributeCalls) {
  const std::string content = "attribute calls";
  struct Case {
    // fgetxattr:1 is the file capabilities' look, :2 the record's; fsetxattr:1
    // keeps what the rewrite takes, :2 writes the record
    const char* rules;
    std::string out;  // "{S}": the success line without its newline
    std::string err;
    int status;
    bool recorded;
  };
  const Case cases[] = {
      {"fgetxattr:2:fail=EIO", "", P + "cannot read the record of {P}: Input/output error\n", 2,
       false},
      {"fgetxattr:2:fail=EACCES", "", P + "cannot read the record of {P}: Permission denied\n", 2,
       false},
      {"fsetxattr:2:fail=ENOSPC", "{S} (no record: No space left on device)\n", "", 0, false},
      {"fsetxattr:2:fail=EPERM", "{S} (no record: Operation not permitted)\n", "", 0, false},
      {"fsetxattr:2:fail=122", "{S} (no record: Disk quota exceeded)\n", "", 0, false},
      {"fsetxattr:2:fail=95", "{S}\n",
       "note: {P} is on a file system without user extended attributes; no records are read or "
       "written there\n",
       0, false},
      {"fgetxattr:2:fail=95", "{S}\n",
       "note: {P} is on a file system without user extended attributes; no records are read or "
       "written there\n",
       0, false},
      {"fgetxattr:2:fail=EINTR", "{S}\n", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    TempDir dir;
    const std::string f = dir / "f";
    write_file(f, content);
    set_old_times(f);
    const FileState before = state_of(f);
    const std::string log = dir / "log";
    const RunResult r = run_tool({f}, shim_options(f, c.rules, log));
    auto fill = [&](std::string text) {
      std::string line = success_line(f, content.size(), 1, digest_of(content));
      line.pop_back();
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"{S}", line}, {"{P}", f}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
          text.replace(at, key.size(), value);
      }
      return text;
    };
    EXPECT_EQ(r.out, fill(c.out));
    EXPECT_EQ(r.err, fill(c.err));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(f), content);
    const struct stat after = lstat_of(f);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
    if (c.status != 0) {
      EXPECT_EQ(writes_in(log), std::vector<std::string>{});
    }
    EXPECT_EQ(attr_of(f, ATTR) != "<none>", c.recorded) << attr_of(f, ATTR);
  }
}

// A mount without user extended attributes (ramfs): every file refreshed,
// one note for the whole walk. ramfs grants no lease either: the files are
// refreshed with the checks alone.
TEST(RecordCli, RamfsRefreshesWithOneNote) {
  Ramfs fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  const std::string a = fs / "a", b = fs / "b";
  write_file(a, "abc");
  write_file(b, "defg");
  const std::string root = a.substr(0, a.size() - 2);
  const RunResult r = run_tool({"--without-lease", root});
  const std::string note =
      " is on a file system without user extended attributes; no records "
      "are read or written there\n";
  size_t notes = 0;
  for (size_t at = 0; (at = r.err.find(note, at)) != std::string::npos; at += note.size()) ++notes;
  EXPECT_EQ(notes, 1u) << r.err;
  EXPECT_NE(r.out.find("summary: 2 files refreshed (1 pass each), 0 skipped, 0 failed, 2 without a "
                       "record\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 0);
}

// A misread is never written back. A read that returns one byte other than
// the disk holds (the shim's flip): without a record the second read of the
// window differs, a third agrees with the first, and the window is written
// as the disk holds it, with a note; against a record the first read's
// digest differs, the second read differs from the first, and a third
// matches the record, with a note; a misread met in the first sweep of a
// file whose record holds the whole digest only is taken for a silent
// change, nothing written. --read-twice is the default, named; only
// --read-once, the single read the user takes the risk of, writes the
// misread back.
TEST(RecordCli, AMisreadIsNeverWrittenBack) {
  const uint64_t seed = test_seed("RecordCli.AMisreadIsNeverWrittenBack");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // before the path
    bool recorded;                  // an old record (text) of the file as it is
    const char* rules;
    bool small_windows;
    size_t size;
    const char* err;  // "{N}": the note agreeing with a read, "{M}": with the record,
                      // "{R}": the silent-change report
    int status;
    bool misread_written;
  };
  const size_t several = 4 * SMALL_WINDOW_BYTES + 99;
  const Case cases[] = {
      {"second read differs",
       {"--read-twice"},
       false,
       "read:2:flip=17",
       false,
       5000,
       "{N}",
       0,
       false},
      {"second read differs, default options",
       {},
       false,
       "read:2:flip=17",
       false,
       5000,
       "{N}",
       0,
       false},
      {"first read differs, default options",
       {},
       false,
       "read:1:flip=17",
       false,
       5000,
       "{N}",
       0,
       false},
      // Pieces 1-3 are the first read, 4-6 the second; 6 holds byte 9000.
      {"second read of a later piece",
       {"--read-twice"},
       false,
       "read:6:flip=9000",
       true,
       12000,
       "{N}",
       0,
       false},
      {"both reads alike", {"--read-twice"}, false, "", true, several, "", 0, false},
      {"no records, read twice",
       {"--read-twice", "--no-record"},
       false,
       "read:2:flip=3",
       false,
       100,
       "{N}",
       0,
       false},
      {"no records, default options",
       {"--no-record"},
       false,
       "read:1:flip=3",
       false,
       100,
       "{N}",
       0,
       false},
      {"first read against the record", {}, true, "read:1:flip=40", false, 5000, "{M}", 0, false},
      // The first sweep: pieces 1-4 are window 1, piece 5 holds byte 20000.
      // A sweep that contradicts the record is made again: a misread once is
      // settled by the second sweep, one that recurs is a change.
      {"first sweep's read of a later window against the record",
       {},
       true,
       "read:5:flip=20000",
       true,
       several,
       "{M}",
       0,
       false},
      {"every read of a later window against the record",
       {},
       true,
       "read:5+:flip=20000",
       true,
       several,
       "{R}",
       2,
       false},
      {"read once", {"--read-once"}, false, "read:1:flip=17", false, 5000, "", 0, true},
      {"read once, a later window",
       {"--read-once"},
       false,
       "read:5:flip=20000",
       true,
       several,
       "",
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string f = dir / "f";
    const std::string content = random_bytes(c.size, seed + c.size);
    write_file(f, content);
    set_old_times(f);
    if (c.recorded) plant_record(f, digest_of(content));
    const FileState before = state_of(f);
    const std::string log = dir / "log";
    RunOptions options = shim_options(f, c.rules, log);
    options.small_windows = c.small_windows;
    std::vector<std::string> args = c.args;
    args.push_back(f);
    const RunResult r = run_tool(args, options);
    std::string misread = content;
    const char* flip = strchr(c.rules, '=');
    const size_t at = flip ? std::stoul(flip + 1) : 0;
    if (flip) misread[at] = static_cast<char>(~misread[at]);
    const size_t window = c.small_windows ? SMALL_WINDOW_BYTES : REFRESH_WINDOW_BYTES;
    const size_t first = at / window * window;
    const std::string range =
        std::to_string(first) + "-" + std::to_string(std::min(first + window, c.size) - 1);
    std::string err = c.err;
    const std::string note = "note: " + f + " read differently once in bytes " + range +
                             "; read again, they agree with ";
    if (err == "{N}") err = note + "an earlier read\n";
    if (err == "{M}") err = note + "the record\n";
    if (err == "{R}")
      err = silent_change(f, digest_of(content), digest_of(misread)) +
            "  (if the file was restored on purpose: " + TOOL_NAME + " --accept " + f + ")\n";
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, c.status);
    const std::string left = c.misread_written ? misread : content;
    EXPECT_EQ(read_file(f), left);
    if (c.status == 0) {
      EXPECT_EQ(r.out, success_line(f, c.size, 1, digest_of(left)));
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(writes_in(log), std::vector<std::string>{});
      const FileState after = state_of(f);
      EXPECT_EQ(after.attrs, before.attrs);
      EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
    }
  }
}

// Each window is read twice by default, the second time from the medium:
// the cached pages of the window are dropped between the two reads;
// --read-twice names the default, --read-once reads each window once.
TEST(RecordCli, ReadTwiceDropsThePagesBetweenTheReads) {
  const size_t pieces = SMALL_WINDOW_BYTES / SMALL_PIECE_BYTES;
  const struct {
    std::vector<std::string> args;
    size_t reads;
  } cases[] = {{{}, 2}, {{"--read-twice"}, 2}, {{"--read-once"}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    const std::string f = dir / "f";
    write_file(f, random_bytes(3 * SMALL_WINDOW_BYTES, 7));
    const std::string log = dir / "log";
    RunOptions options = shim_options(f, "", log);
    options.small_windows = true;
    std::vector<std::string> args = c.args;
    args.push_back(f);
    const RunResult r = run_tool(args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    // Between the first write and what came before it: the pages dropped
    // before the search for data, the window's pieces read, and for the
    // second read its pages dropped and its pieces read again.
    std::istringstream in(read_file(log));
    std::vector<std::string> before_write;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("write ", 0) == 0) break;
      if (line.rfind("pread ", 0) == 0 || line.rfind("fadvise", 0) == 0)
        before_write.push_back(line);
    }
    ASSERT_EQ(before_write.size(), c.reads * (1 + pieces)) << testing::PrintToString(before_write);
    for (size_t read = 0; read < c.reads; ++read) {
      const std::string& drop = before_write[read * (1 + pieces)];
      EXPECT_EQ(drop.rfind("fadvise", 0), 0u) << drop;
      EXPECT_NE(drop.find("DONTNEED"), std::string::npos) << drop;
      for (size_t i = 1; i <= pieces; ++i) {
        const std::string& piece = before_write[read * (1 + pieces) + i];
        EXPECT_EQ(piece.rfind("pread " + std::to_string(SMALL_PIECE_BYTES) + " at " +
                                  std::to_string((i - 1) * SMALL_PIECE_BYTES) + " = ",
                              0),
                  0u)
            << piece;
      }
    }
  }
}

}  // namespace
}  // namespace dunor::test

namespace dunor::test {
namespace {

// A small file's record costs no disk block: on ext4 with inodes of 256
// bytes it stays inside the inode, the file's blocks as before the refresh
// (by stat); an old text record, planted the same way, takes a block of
// its own, which shows that the count would see one.
TEST(RecordCli, ASmallFilesRecordStaysInItsInode) {
  LoopExt4 fs(64, "-b 4096 -I 256");
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  for (const size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{4096}, size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::string f = fs / ("small" + std::to_string(size));
    const std::string content = random_bytes(size, size);
    write_file(f, content);
    set_old_times(f);
    drop_cached_pages(f);
    const blkcnt_t blocks = lstat_of(f).st_blocks;
    const RunResult r = run_tool({f});
    EXPECT_EQ(r.out, success_line(f, size, 1, digest_of(content)));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LE(attr_of(f, ATTR).size(), 56u);
    EXPECT_EQ(lstat_of(f).st_blocks, blocks);

    const std::string g = fs / ("old" + std::to_string(size));
    write_file(g, content);
    set_old_times(g);
    drop_cached_pages(g);
    const blkcnt_t old_blocks = lstat_of(g).st_blocks;
    plant_record(g, digest_of(content));
    EXPECT_GT(lstat_of(g).st_blocks, old_blocks);
  }
}

// The check on a read-only mount, as a user runs it there: every file
// checked, nothing written (the mount would refuse it anyway), status 0;
// with a pass count, a usage error before anything is looked at.
TEST(RecordCli, CheckOnAReadOnlyMountAndItsUsage) {
  LoopExt4 fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  const std::string f = fs / "kept";
  write_file(f, "kept on a read-only disk");
  set_old_times(f);
  plant_record(f, digest_of("kept on a read-only disk"));
  ASSERT_TRUE(fs.remount(true));
  const FileState before = state_of(f);
  RunResult r = run_tool({"--check", fs.mount_point()});
  EXPECT_EQ(r.out, "checking directory " + fs.mount_point() + ":\n" + f + ": 24 bytes, sha256 " +
                       digest_of("kept on a read-only disk") + ", matches its record of " + DATE +
                       "\nsummary: 1 file checked, 0 skipped, 0 failed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expect_same_state(before, state_of(f));

  r = run_tool({"--check", f, "2"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, P + "--check takes no pass count\n" + usage_text());
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(fs.remount(false));
}

}  // namespace
}  // namespace dunor::test
