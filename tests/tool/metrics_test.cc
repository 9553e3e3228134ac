// --metrics=FILE as node_exporter's textfile collector meets it: the
// Prometheus text format read back line by line (an independent reader in
// Python), each metric's value, the path's label escaped, and the file
// replaced in one rename: a new inode each run, no temporary left, and a
// run whose temporary cannot be written leaves the old file as it was.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tool/json_helpers.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

// Reads the text format strictly: every metric a "# HELP" line, then its
// "# TYPE ... gauge" line, then one sample of it with the one label path;
// the label's escapes undone. Prints "name path value" per sample, the
// path as a JSON string.
constexpr const char* READ_METRICS = R"PY(import json, re, sys
text = open(sys.argv[1], 'rb').read().decode('utf-8', 'strict')
assert text.endswith('\n'), 'no newline at the end'
lines = text.split('\n')[:-1]
assert len(lines) % 3 == 0, len(lines)
name = r'([a-zA-Z_:][a-zA-Z0-9_:]*)'
label = r'\{path="((?:[^"\\\n]|\\[\\"n])*)"\}'
sample = re.compile('^' + name + label + r' (-?[0-9]+)$')
for i in range(0, len(lines), 3):
    help_line, type_line, value_line = lines[i:i + 3]
    h = re.match(r'^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (\S.*)$', help_line)
    assert h, help_line
    assert type_line == '# TYPE ' + h.group(1) + ' gauge', type_line
    m = sample.match(value_line)
    assert m and m.group(1) == h.group(1), value_line
    path = re.sub(r'\\(.)', lambda e: '\n' if e.group(1) == 'n' else e.group(1), m.group(2))
    print(m.group(1), json.dumps(path), m.group(3))
)PY";

std::string metrics_read_back(const std::string& file) {
  return run_python(READ_METRICS, {file});
}

std::string samples(const std::string& path, long long refreshed, long long checked,
                    long long failed, long long skipped, long long bytes, long long silent,
                    int status) {
  const std::string label = " " + js(path) + " ";
  return "dunor_refresh_files_refreshed" + label + std::to_string(refreshed) + "\n" +
         "dunor_refresh_files_checked" + label + std::to_string(checked) + "\n" +
         "dunor_refresh_files_failed" + label + std::to_string(failed) + "\n" +
         "dunor_refresh_files_skipped" + label + std::to_string(skipped) + "\n" +
         "dunor_refresh_bytes" + label + std::to_string(bytes) + "\n" +
         "dunor_refresh_silent_changes" + label + std::to_string(silent) + "\n" +
         "dunor_refresh_exit_status" + label + std::to_string(status) + "\n";
}

// The read-back samples but the first (the time), which is checked apart:
// the time of the run, in seconds.
std::string without_time(const std::string& read_back, const std::string& path, time_t before,
                         time_t after) {
  const std::string first = "dunor_refresh_last_run_timestamp_seconds " + js(path) + " ";
  EXPECT_EQ(read_back.rfind(first, 0), 0u) << read_back;
  const size_t end = read_back.find('\n');
  if (read_back.rfind(first, 0) != 0 || end == std::string::npos) return read_back;
  const long long t = std::stoll(read_back.substr(first.size(), end - first.size()));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  return read_back.substr(end + 1);
}

// A walk of a tree whose name holds a quote, a backslash and a newline, with
// a file refreshed, a link skipped and a file that fails; then a check of
// it; each run's metrics read back, in a new file each time.
TEST(Metrics, TheTextFormatReadBackAfterEachRun) {
  TempDir dir;
  const std::string root = dir / "tree \"q\" \\b\\\nline";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  write_file(root + "/a", "aaaa");
  write_file(root + "/b", "bbbbbbbb");
  ASSERT_EQ(symlink("a", (root + "/link").c_str()), 0);
  const std::string metrics = dir / "dunor_refresh.prom";

  time_t before = time(nullptr);
  RunResult r = run_tool({"--quiet", "--metrics=" + metrics, root},
                         shim_options(root + "/b", "read:1:fail=EIO"));
  time_t after = time(nullptr);
  EXPECT_EQ(r.status, 2);
  // The name as the diagnostics print it: its backslashes doubled, its
  // newline escaped.
  EXPECT_EQ(r.err, P + "cannot read " + dir.path() +
                       "/tree \"q\" \\\\b\\\\\\nline/b: Input/output error\n");
  EXPECT_EQ(without_time(metrics_read_back(metrics), root, before, after),
            samples(root, 1, 0, 1, 1, 4, 0, 2));
  const ino_t first = lstat_of(metrics).st_ino;
  EXPECT_EQ(lstat_of(metrics).st_mode & 07777, 0644u);

  before = time(nullptr);
  r = run_tool({"--check", "--quiet", "--metrics=" + metrics, root});
  after = time(nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_time(metrics_read_back(metrics), root, before, after),
            samples(root, 0, 2, 0, 1, 12, 0, 0));
  EXPECT_NE(lstat_of(metrics).st_ino, first);
  EXPECT_NE(access((metrics + ".tmp").c_str(), F_OK), 0);
}

// A single file's run counted as a walk of one file: refreshed, changed
// silently, and stopped by a signal, whose status the metrics give.
TEST(Metrics, ASingleFileASilentChangeAndAStop) {
  TempDir dir;
  const std::string f = dir / "f";
  write_file(f, "some bytes");
  set_old_times(f);
  const std::string metrics = dir / "m.prom";
  time_t before = time(nullptr);
  RunResult r = run_tool({"--metrics=" + metrics, f, "2"});
  time_t after = time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_time(metrics_read_back(metrics), f, before, after),
            samples(f, 1, 0, 0, 0, 10, 0, 0));
  write_file(f, "some Bytes");
  set_old_times(f);
  before = time(nullptr);
  r = run_tool({"--metrics=" + metrics, f});
  after = time(nullptr);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(without_time(metrics_read_back(metrics), f, before, after),
            samples(f, 0, 0, 1, 0, 0, 1, 2));

  // Stopped by a signal: the run's status is the signal's.
  write_file(f, "other bytes");
  RunOptions stopping = shim_options(f, "write:1:exec");
  stopping.env.emplace_back("DUNOR_FAULT_COMMAND", "kill -TERM $PPID");
  before = time(nullptr);
  r = run_tool({"--metrics=" + metrics, f}, stopping);
  after = time(nullptr);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(without_time(metrics_read_back(metrics), f, before, after),
            samples(f, 0, 0, 1, 0, 0, 0, 128 + SIGTERM));
}

// The temporary cannot be written, synced or renamed: the old file stays as
// it was (the same inode, the same bytes), no temporary is left, and the
// run says so and fails.
TEST(Metrics, AFailedWriteLeavesTheOldFile) {
  TempDir dir;
  const std::string f = dir / "f";
  write_file(f, "data");
  const std::string metrics = dir / "m.prom";
  write_file(metrics, "# the previous run's metrics\n");
  const ino_t inode = lstat_of(metrics).st_ino;
  struct Case {
    const char* rules;
    const char* reason;
  };
  const Case cases[] = {
      {"write:1:fail=ENOSPC", "No space left on device"},
      {"write:1:short=10,write:2:fail=EIO", "Input/output error"},
      {"fsync:1:fail=EIO", "Input/output error"},
      {"open:1:fail=EACCES", "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    const RunResult r =
        run_tool({"--metrics=" + metrics, f}, shim_options(metrics + ".tmp", c.rules));
    EXPECT_EQ(r.out, success_line(f, 4, 1, sha256sum_of_bytes("data")));
    EXPECT_EQ(r.err, P + "cannot write the metrics file " + metrics + ": " + c.reason + "\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(metrics), "# the previous run's metrics\n");
    EXPECT_EQ(lstat_of(metrics).st_ino, inode);
    EXPECT_NE(access((metrics + ".tmp").c_str(), F_OK), 0);
  }
  // A directory that is not there: nothing is written anywhere.
  const RunResult r = run_tool({"--metrics=" + dir / "none/m.prom", f});
  EXPECT_EQ(r.err, P + "cannot write the metrics file " + dir / "none/m.prom" +
                       ": No such file or directory\n");
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace dunor::test
