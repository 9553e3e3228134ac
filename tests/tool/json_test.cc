// --json and --quiet as a monitor meets them: the tool's standard output
// read by Python's json module, one object per file and entry with its
// fixed verdict word, whatever the names hold; and --quiet's exact lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "report.h"
#include "tool/json_helpers.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

std::string hex_of_bytes(const std::string& bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The date the tool gives a record time, written here independently.
std::string utc_date(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char out[64];
  strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return out;
}

// The fields naming `path`: "path", and "path_hex" when its bytes are not
// valid UTF-8 (`shown` is then what Python decodes them to).
using Fields = std::vector<std::pair<std::string, std::string>>;
Fields path_fields(const std::string& path, const std::string& shown = "") {
  if (shown.empty()) return {{"path", js(path)}};
  return {{"path", js(shown)}, {"path_hex", js(hex_of_bytes(path))}};
}

Fields with(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Fields record_time_fields(time_t t) {
  return {{"record_time", jn(t)}, {"record_date", js(utc_date(t))}};
}

// The objects of a walk: every one but the summary in any order (the
// directory's order), the summary last.
void expect_walk_objects(const std::vector<std::string>& got, std::vector<std::string> entries,
                         const std::string& summary) {
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), summary);
  std::vector<std::string> rest(got.begin(), got.end() - 1);
  std::sort(rest.begin(), rest.end());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(rest, entries);
}

// Changes one byte of `path` in place and sets its old times back: a
// change that nobody wrote, as far as size and time tell.
void damage_silently(const std::string& path, off_t offset) {
  std::string bytes = read_file(path);
  bytes[static_cast<size_t>(offset)] ^= 0x40;
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data() + offset, 1, offset), 1);
  ASSERT_EQ(close(fd), 0);
  set_old_times(path);
}

struct Named {
  std::string name;   // the bytes of the name
  std::string shown;  // what Python reads from the tool's "path" when not UTF-8
  std::string content;
};

// A tree whose names hold a newline, quotes, backslashes, UTF-8 and bytes
// that are not UTF-8 (a lone byte, a sequence cut short), beside a
// symbolic link, a FIFO and a second name of a file: refreshed, then not
// due, then checked after four kinds of change, each run read back.
TEST(Json, AWalkItsSkipsAndItsCheckOneObjectEach) {
  TempDir dir;
  const std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const std::vector<Named> files = {
      {"plain", "", "plain bytes"},
      {"new\nline", "", "a newline in the name"},
      {"quote\"and\\back", "", "quotes and backslashes"},
      {"caf\xc3\xa9", "", "UTF-8"},
      {"bad\xff", d + "/bad\xef\xbf\xbd", "a byte that is not UTF-8"},
      {"cut\xe2\x82", d + "/cut\xef\xbf\xbd", "a sequence cut short"},
  };
  for (const Named& f : files) {
    write_file(d + "/" + f.name, f.content);
    set_old_times(d + "/" + f.name);
  }
  ASSERT_EQ(symlink("plain", (d + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(link((d + "/plain").c_str(), (d + "/second").c_str()), 0);
  long long total = 0;
  for (const Named& f : files) total += static_cast<long long>(f.content.size());
  const Fields link_skip = {{"type", js("skip")}, {"verdict", js("skipped")}};
  // Which of "plain" and "second" the walk met first is the directory's
  // order: the expected objects for either.
  auto entries_for = [&](const std::function<std::string(const Named&, bool)>& file_object,
                         const std::string& second_name, bool due_kind) {
    std::vector<std::string> out;
    for (const Named& f : files) {
      Named named = f;
      if (f.name == "plain") named.name = second_name == "second" ? "plain" : "second";
      out.push_back(file_object(named, due_kind));
    }
    out.push_back(
        jobject(with(path_fields(d + "/link"), with(link_skip, {{"kind", js("symlink")}}))));
    out.push_back(jobject(
        with(path_fields(d + "/fifo"), with(link_skip, {{"kind", js("not-a-regular-file")}}))));
    out.push_back(jobject(
        with(path_fields(d + "/" + second_name), with(link_skip, {{"kind", js("hard-link")}}))));
    return out;
  };
  auto expect_either = [&](const std::vector<std::string>& got,
                           const std::function<std::string(const Named&, bool)>& file_object,
                           const std::string& summary) {
    const bool plain_first = std::any_of(got.begin(), got.end(), [&](const std::string& o) {
      return o.find(js(d + "/second")) != std::string::npos &&
             o.find("hard-link") != std::string::npos;
    });
    expect_walk_objects(got, entries_for(file_object, plain_first ? "second" : "plain", false),
                        summary);
  };

  const time_t before = time(nullptr);
  RunResult r = run_tool({"--json", d});
  const time_t after = time(nullptr);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  auto refreshed = [&](const Named& f, bool) {
    const std::string path = d + "/" + f.name;
    return jobject(
        with(path_fields(path, f.shown), {{"type", js("file")},
                                          {"verdict", js("refreshed")},
                                          {"size", jn(static_cast<long long>(f.content.size()))},
                                          {"passes", jn(1)},
                                          {"sha256", js(sha256sum_of_bytes(f.content))}}));
  };
  expect_either(json_objects(r.out), refreshed,
                jobject({{"type", js("summary")},
                         {"mode", js("refresh")},
                         {"walk", jraw("true")},
                         {"passes", jn(1)},
                         {"refreshed", jn(6)},
                         {"skipped", jn(3)},
                         {"failed", jn(0)},
                         {"bytes", jn(total)},
                         {"silent_changes", jn(0)}}));

  r = run_tool({"--json", "--older-than=30", d});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> got = json_objects(r.out);
  // The record's time is the refresh's: one of the seconds it took.
  const auto timed = std::find_if(got.begin(), got.end(), [](const std::string& o) {
    return o.find("\"record_time\": ") != std::string::npos;
  });
  ASSERT_NE(timed, got.end()) << r.out;
  const time_t t =
      static_cast<time_t>(std::stoll(timed->substr(timed->find("\"record_time\": ") + 15)));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  auto not_due = [&](const Named& f, bool) {
    return jobject(
        with(path_fields(d + "/" + f.name, f.shown),
             with({{"type", js("skip")}, {"verdict", js("not-due")}, {"kind", js("not-due")}},
                  record_time_fields(t))));
  };
  expect_either(got, not_due,
                jobject({{"type", js("summary")},
                         {"mode", js("refresh")},
                         {"walk", jraw("true")},
                         {"passes", jn(1)},
                         {"refreshed", jn(0)},
                         {"skipped", jn(9)},
                         {"failed", jn(0)},
                         {"bytes", jn(0)},
                         {"silent_changes", jn(0)}}));

  // Four kinds of change: written since (a new time), its record removed,
  // changed without being written, and none.
  const std::string modified = d + "/new\nline";
  const struct timespec times[2] = {{1200000000, 0}, {1200000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, modified.c_str(), times, 0), 0);
  ASSERT_EQ(removexattr((d + "/quote\"and\\back").c_str(), "user.dunor.refresh"), 0);
  damage_silently(d + "/bad\xff", 3);
  std::string damaged = files[4].content;
  damaged[3] ^= 0x40;
  r = run_tool({"--check", "--json", d});
  EXPECT_EQ(r.status, 2);
  // The diagnostic stays on standard error.
  EXPECT_NE(r.err.find(P + d + "/bad\xff changed since its refresh of " + utc_date(t) +
                       " without being modified; not rewritten\n"),
            std::string::npos)
      << r.err;
  auto checked = [&](const Named& f, bool) {
    const std::string path = d + "/" + f.name;
    const std::string digest = sha256sum_of_bytes(f.content);
    Fields common =
        with(path_fields(path, f.shown),
             {{"type", js("file")}, {"size", jn(static_cast<long long>(f.content.size()))}});
    if (f.name == "new\nline")
      return jobject(
          with(common, with({{"verdict", js("modified-since-record")}, {"sha256", js(digest)}},
                            record_time_fields(t))));
    if (f.name == "quote\"and\\back")
      return jobject(with(common, {{"verdict", js("no-record")}, {"sha256", js(digest)}}));
    if (f.name == "bad\xff")
      return jobject(with(common, with({{"verdict", js("changed-silently")},
                                        {"sha256", js(sha256sum_of_bytes(damaged))},
                                        {"sha256_recorded", js(digest)},
                                        {"sha256_now", js(sha256sum_of_bytes(damaged))}},
                                       record_time_fields(t))));
    return jobject(with(
        common, with({{"verdict", js("matches")}, {"sha256", js(digest)}}, record_time_fields(t))));
  };
  expect_either(json_objects(r.out), checked,
                jobject({{"type", js("summary")},
                         {"mode", js("check")},
                         {"walk", jraw("true")},
                         {"checked", jn(5)},
                         {"skipped", jn(3)},
                         {"failed", jn(1)},
                         {"bytes", jn(total - static_cast<long long>(files[4].content.size()))},
                         {"silent_changes", jn(1)}}));
}

// A file of several windows changed in two of them without being written:
// the check names both ranges, the refresh the first window it meets and
// writes nothing.
TEST(Json, TheRangesOfASilentChangeInSeveralWindows) {
  TempDir dir;
  const std::string f = dir / "f";
  const size_t W = SMALL_WINDOW_BYTES;
  const std::string bytes = random_bytes(3 * W + 5000, 7);
  write_file(f, bytes);
  set_old_times(f);
  RunOptions small;
  small.small_windows = true;
  RunResult r = run_tool({f}, small);
  ASSERT_EQ(r.status, 0) << r.err;
  damage_silently(f, 100);
  damage_silently(f, static_cast<off_t>(2 * W + 10));
  std::string damaged = bytes;
  damaged[100] ^= 0x40;
  damaged[2 * W + 10] ^= 0x40;

  r = run_tool({"--check", "--json", f});
  EXPECT_EQ(r.status, 2);
  std::vector<std::string> got = json_objects(r.out);
  ASSERT_EQ(got.size(), 2u) << r.out;
  const std::string ranges = "[[0, " + std::to_string(W - 1) + "], [" + std::to_string(2 * W) +
                             ", " + std::to_string(3 * W - 1) + "]]";
  EXPECT_NE(got[0].find("\"ranges\": " + ranges), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("\"verdict\": \"changed-silently\""), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("\"sha256_now\": " + js(sha256sum_of_bytes(damaged))), std::string::npos);
  EXPECT_NE(got[0].find("\"sha256_recorded\": " + js(sha256sum_of_bytes(bytes))),
            std::string::npos);
  EXPECT_NE(r.err.find("  bytes 32768-49151 differ from the record\n"), std::string::npos) << r.err;

  r = run_tool({"--json", f}, small);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(f), damaged);
  got = json_objects(r.out);
  ASSERT_EQ(got.size(), 2u) << r.out;
  EXPECT_NE(got[0].find("\"ranges\": [[0, " + std::to_string(W - 1) + "]]"), std::string::npos)
      << got[0];
  EXPECT_NE(got[0].find("\"verdict\": \"changed-silently\""), std::string::npos) << got[0];
  EXPECT_EQ(got[1], jobject({{"type", js("summary")},
                             {"mode", js("refresh")},
                             {"walk", jraw("false")},
                             {"passes", jn(1)},
                             {"refreshed", jn(0)},
                             {"skipped", jn(0)},
                             {"failed", jn(1)},
                             {"bytes", jn(0)},
                             {"silent_changes", jn(1)}}));
}

std::string poked(std::string s, size_t offset) {
  s[offset] = static_cast<char>(~s[offset]);
  return s;
}

// Refreshes that fail, each with the verdict of its kind and its fields;
// the diagnostic stays on standard error, and a single file gets its
// summary too.
TEST(Json, TheVerdictsOfARefreshThatFails) {
  const size_t W = SMALL_WINDOW_BYTES;
  struct Case {
    const char* what;
    size_t size;
    bool small_windows;
    std::vector<std::string> options;
    const char* rules;
    // The fields beside path, type, size and passes; {P} is the path, {B}
    // the file's digest, {A} the digest of the file as another process
    // left it (a byte at 17 inverted).
    Fields fields;
    const char* on_stderr;
    int status = 2;
    const char* command = "";  // the shim's exec: another process's command
  };
  const Case cases[] = {
      {"a read fails",
       5000,
       false,
       {},
       "read:1:fail=EIO",
       {{"verdict", "failed"}, {"message", "cannot read {P}: Input/output error"}},
       "cannot read {P}: Input/output error\n"},
      {"read differently each time",
       5000,
       false,
       {},
       "read:2:flip=1,read:3:flip=2,read:4:flip=3",
       {{"verdict", "read-unstable"},
        {"ranges", "[[0, 4999]]"},
        {"message",
         "{P} read differently each time in bytes 0-4999 (the disk may be failing); not "
         "rewritten from byte 0 on"}},
       "read differently each time"},
      {"changed before the verification, one window",
       5000,
       false,
       {"--without-lease"},
       "fcntl:1:fail=EINVAL,seekdata:3:poke=17",
       {{"verdict", "content-changed"},
        {"sha256", "{B}"},
        {"sha256_now", "{A}"},
        {"message", "{P} CONTENT CHANGED during refresh!"}},
       "CONTENT CHANGED during refresh!\n  sha256 before: "},
      {"changed before the verification, several windows",
       3 * W + 300,
       true,
       {"--without-lease"},
       "fcntl:1:fail=EINVAL,seekdata:9:poke=20000",
       {{"verdict", "content-changed"},
        {"sha256", "{B}"},
        {"ranges", "[[16384, 32767]]"},
        {"message", "{P} CONTENT CHANGED during refresh!"}},
       "  bytes 16384-32767 read back differently\n"},
      {"stopped by a signal",
       5000,
       false,
       {},
       "write:1:exec",
       {{"verdict", "stopped"}, {"message", "{P} not refreshed: stopped by SIGTERM"}},
       "not refreshed: stopped by SIGTERM\n",
       128 + SIGTERM,
       "kill -TERM $PPID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string f = dir / "f";
    const std::string bytes = random_bytes(c.size, 11);
    write_file(f, bytes);
    RunOptions options = shim_options(f, c.rules);
    options.small_windows = c.small_windows;
    if (*c.command) options.env.emplace_back("DUNOR_FAULT_COMMAND", c.command);
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), "--json");
    args.push_back(f);
    const RunResult r = run_tool(args, options);
    EXPECT_EQ(r.status, c.status);
    auto fill = [&](std::string s) {
      for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
               {"{P}", f},
               {"{B}", sha256sum_of_bytes(bytes)},
               {"{A}", sha256sum_of_bytes(poked(bytes, 17))}}) {
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
      }
      return s;
    };
    Fields fields = {{"path", js(f)},
                     {"type", js("file")},
                     {"size", jn(static_cast<long long>(c.size))},
                     {"passes", jn(1)}};
    for (const auto& [key, value] : c.fields)
      fields.emplace_back(key, key == "ranges" ? value : js(fill(value)));
    const std::vector<std::string> got = json_objects(r.out);
    ASSERT_EQ(got.size(), 2u) << r.out;
    EXPECT_EQ(got[0], jobject(fields));
    EXPECT_EQ(got[1], jobject({{"type", js("summary")},
                               {"mode", js("refresh")},
                               {"walk", jraw("false")},
                               {"passes", jn(1)},
                               {"refreshed", jn(0)},
                               {"skipped", jn(0)},
                               {"failed", jn(1)},
                               {"bytes", jn(0)},
                               {"silent_changes", jn(0)}}));
    EXPECT_NE(r.err.find(fill(c.on_stderr)), std::string::npos) << r.err;
  }
}

// What a walk cannot read: a directory it may not enter is skipped, one
// that cannot be read fails; each has its object, and its diagnostic stays
// on standard error.
TEST(Json, EntriesAWalkCannotRead) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/locked").c_str(), 0755), 0);
  write_file(root + "/locked/inside", "x");
  ASSERT_EQ(chmod((root + "/locked").c_str(), 0), 0);
  ASSERT_EQ(mkdir((root + "/failing").c_str(), 0755), 0);
  write_file(root + "/f", "data");
  give_to_user(root);
  give_to_user(root + "/f");
  give_to_user(root + "/failing");
  RunOptions options = shim_options(root + "/failing", "open:1:fail=EIO");
  options.unprivileged = running_as_root();
  const RunResult r = run_tool({"--json", root}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, P + "cannot access " + root + "/locked; skipped\n" + P +
                       "cannot read directory " + root + "/failing: Input/output error\n");
  expect_walk_objects(json_objects(r.out),
                      {jobject({{"path", js(root + "/locked")},
                                {"type", js("skip")},
                                {"verdict", js("skipped")},
                                {"kind", js("cannot-access")},
                                {"reason", js("Permission denied")}}),
                       jobject({{"path", js(root + "/failing")},
                                {"type", js("error")},
                                {"verdict", js("failed")},
                                {"kind", js("cannot-read-directory")},
                                {"reason", js("Input/output error")}}),
                       jobject({{"path", js(root + "/f")},
                                {"type", js("file")},
                                {"verdict", js("refreshed")},
                                {"size", jn(4)},
                                {"passes", jn(1)},
                                {"sha256", js(sha256sum_of_bytes("data"))}})},
                      jobject({{"type", js("summary")},
                               {"mode", js("refresh")},
                               {"walk", jraw("true")},
                               {"passes", jn(1)},
                               {"refreshed", jn(1)},
                               {"skipped", jn(1)},
                               {"failed", jn(1)},
                               {"bytes", jn(4)},
                               {"silent_changes", jn(0)}}));
}

// --quiet: of a walk with successes, a routine skip and a failure, only
// the failure and the summary; a single file refreshed prints nothing.
TEST(Quiet, OnlyWhatIsNotASuccess) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  write_file(root + "/a", "aaa");
  write_file(root + "/b", "bbbb");
  write_file(root + "/bad", "cc");
  ASSERT_EQ(symlink("a", (root + "/link").c_str()), 0);
  const RunOptions failing = shim_options(root + "/bad", "read:1:fail=EIO");
  const std::string failure = P + "cannot read " + root + "/bad: Input/output error\n";

  RunResult r = run_tool({"--quiet", root}, failing);
  EXPECT_EQ(r.out, "summary: 2 files refreshed (1 pass each), 1 skipped, 1 failed\n");
  EXPECT_EQ(r.err, failure);
  EXPECT_EQ(r.status, 2);

  r = run_tool({"--quiet", "--json", root}, failing);
  EXPECT_EQ(r.err, failure);
  EXPECT_EQ(r.status, 2);
  const std::vector<std::string> got = json_objects(r.out);
  ASSERT_EQ(got.size(), 2u) << r.out;
  EXPECT_EQ(got[0], jobject({{"path", js(root + "/bad")},
                             {"type", js("file")},
                             {"verdict", js("failed")},
                             {"size", jn(2)},
                             {"passes", jn(1)},
                             {"message", js("cannot read " + root + "/bad: Input/output error")}}));
  EXPECT_NE(got[1].find("\"type\": \"summary\""), std::string::npos);

  r = run_tool({"--quiet", "--check", root});
  EXPECT_EQ(r.out, "summary: 3 files checked, 1 skipped, 0 failed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = run_tool({"--quiet", root + "/a"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // A success whose record could not be stored (the second attribute
  // written: the first keeps what the rewrite takes) is told.
  const RunOptions no_room = shim_options(root + "/a", "fsetxattr:2:fail=ENOSPC");
  r = run_tool({"--quiet", root + "/a"}, no_room);
  EXPECT_EQ(r.out, root + "/a: 3 bytes, 1 pass, sha256 " + sha256sum_of_bytes("aaa") +
                       ", verified unchanged (no record: No space left on device)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = run_tool({"--quiet", "--json", root + "/a"}, no_room);
  const std::vector<std::string> told = json_objects(r.out);
  ASSERT_EQ(told.size(), 2u) << r.out;
  EXPECT_EQ(told[0], jobject({{"path", js(root + "/a")},
                              {"type", js("file")},
                              {"verdict", js("refreshed")},
                              {"size", jn(3)},
                              {"passes", jn(1)},
                              {"sha256", js(sha256sum_of_bytes("aaa"))},
                              {"record_error", js("No space left on device")}}));
}

// A name's bytes that are not UTF-8 are replaced as Python's decoder
// replaces them (errors="replace"), on seeded random names made mostly of
// the bytes that begin, continue and break sequences; and JSON strings of
// them read back by Python as the sanitized text.
TEST(Json, InvalidUtf8IsReplacedAsPythonDecodesIt) {
  std::mt19937_64 rng(test_seed("Json.InvalidUtf8IsReplacedAsPythonDecodesIt"));
  const unsigned char telling[] = {0x00, 0x0a, 0x22, 0x5c, 0x7f, 0x41, 0x80, 0x8f,
                                   0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                   0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    std::string name;
    const size_t length = rng() % 12;
    for (size_t k = 0; k < length; ++k)
      name += static_cast<char>(rng() % 3 ? telling[rng() % sizeof telling] : rng() % 256);
    names.push_back(name);
  }
  TempDir dir;
  std::string listing;
  for (const std::string& name : names)
    listing += hex_of_bytes(name) + " " + json_string(name) + "\n";
  write_file(dir / "names", listing);
  const std::string out = run_python(
      "import json, sys\n"
      "for line in open(sys.argv[1], 'rb').read().decode('utf-8', 'strict').split('\\n')[:-1]:\n"
      "    h, j = line.split(' ', 1)\n"
      "    d = bytes.fromhex(h).decode('utf-8', 'replace')\n"
      "    assert json.loads(j) == d, (h, j)\n"
      "    print(d.encode('utf-8').hex())\n",
      {dir / "names"});
  std::istringstream lines(out);
  size_t i = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    ASSERT_LT(i, names.size());
    bool valid = false;
    EXPECT_EQ(hex_of_bytes(utf8_sanitized(names[i], &valid)), line) << hex_of_bytes(names[i]);
    EXPECT_EQ(valid, utf8_sanitized(names[i]) == names[i]) << hex_of_bytes(names[i]);
  }
  EXPECT_EQ(i, names.size());
}

}  // namespace
}  // namespace dunor::test
