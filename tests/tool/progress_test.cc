// The progress line on time of the test's own: what it renders, when it
// redraws, and that it is erased before anything else is printed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "progress.h"
#include "tool/tool_helpers.h"
#include "walk.h"

namespace dunor::test {
namespace {

double fake_now = 0;
double fake_clock() {
  return fake_now;
}

// Everything the line writes, read back from a memory stream.
class Captured {
 public:
  Captured() : f_(open_memstream(&buf_, &len_)) {}
  ~Captured() {
    fclose(f_);
    free(buf_);
  }
  FILE* file() const { return f_; }
  std::string take() {
    fflush(f_);
    std::string s(buf_, len_);
    rewind(f_);
    return s;
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
};

TEST(Progress, HumanUnits) {
  const std::pair<uint64_t, const char*> bytes[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.00 kB"},
      {1234, "1.23 kB"},
      {99949, "99.9 kB"},
      {99950, "100 kB"},
      {999499, "999 kB"},
      {999500, "1.00 MB"},
      {268435456, "268 MB"},
      {5600000000, "5.60 GB"},
      {18446744073709551615ull, "18.4 EB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(human_bytes(n), text) << n;
  const std::pair<double, const char*> times[] = {
      {0, "0:00"},     {-3, "0:00"},      {59.4, "0:59"},    {59.6, "1:00"},
      {3599, "59:59"}, {3600, "1:00:00"}, {7384, "2:03:04"}, {360000, "100:00:00"},
  };
  for (const auto& [s, text] : times) EXPECT_EQ(human_duration(s), text) << s;
}

TEST(Progress, RenderTable) {
  ProgressState file;  // 100 MB, 2 passes: 400 MB to move
  file.data_total = 100000000;
  file.work_total = 400000000;
  file.passes = 2;
  file.name = "big.iso";
  ProgressState walk;
  walk.walk = true;
  walk.files_done = 12;
  walk.files_total = 1234;
  walk.data_total = 10000000000;
  walk.work_total = 30000000000;
  walk.work_done = 15000000000;
  walk.elapsed = 100;
  walk.name = "photos/a.raw";
  ProgressState counting;
  counting.counting = counting.walk = true;
  counting.files_total = 1;
  counting.data_total = 4096;

  struct Case {
    ProgressState state;
    uint64_t done;
    double elapsed;
    size_t width;
    const char* line;
  };
  const Case cases[] = {
      {file, 0, 0, 200, "0 B of 100 MB (0%), reading: big.iso"},
      {file, 50000000, 1, 200, "12.5 MB of 100 MB (12%), reading, 50.0 MB/s, 0:07 left: big.iso"},
      {file, 100000000, 2, 200,
       "25.0 MB of 100 MB (25%), pass 1 of 2, 50.0 MB/s, 0:06 left: big.iso"},
      {file, 250000000, 5, 200,
       "62.5 MB of 100 MB (62%), pass 2 of 2, 50.0 MB/s, 0:03 left: big.iso"},
      {file, 300000000, 6, 200,
       "75.0 MB of 100 MB (75%), verifying, 50.0 MB/s, 0:02 left: big.iso"},
      {file, 400000000, 8, 200,
       "100 MB of 100 MB (100%), verifying, 50.0 MB/s, 0:00 left: big.iso"},
      {walk, 15000000000, 100, 200,
       "12 of 1234 files, 5.00 GB of 10.0 GB (50%), 150 MB/s, 1:40 left: photos/a.raw"},
      // Cut to the width: the name goes first, then the rest.
      {walk, 15000000000, 100, 70,
       "12 of 1234 files, 5.00 GB of 10.0 GB (50%), 150 MB/s, 1:40 left: photo"},
      {walk, 15000000000, 100, 10, "12 of 1234"},
      {counting, 0, 0, 200, "counting: 1 file, 4.10 kB"},
  };
  for (const Case& c : cases) {
    ProgressState s = c.state;
    s.work_done = c.done;
    s.elapsed = c.elapsed;
    EXPECT_EQ(render_progress(s, c.width), c.line);
  }
  // Cutting never splits a character: 4 columns of a UTF-8 name.
  ProgressState utf8 = counting;
  utf8.name = "\xC3\xA9\xC3\xA9\xC3\xA9";
  EXPECT_EQ(render_progress(utf8, 29), "counting: 1 file, 4.10 kB: \xC3\xA9\xC3\xA9");
  // An empty file has all its (no) work done.
  ProgressState empty = file;
  empty.data_total = empty.work_total = 0;
  EXPECT_EQ(render_progress(empty, 200), "0 B of 0 B (100%), reading: big.iso");
}

// On a terminal: drawn in place, at most once per redraw interval, and
// erased by clear(); the first state is always drawn.
TEST(Progress, TerminalRedrawsWhenDueAndClears) {
  Captured out;
  fake_now = 1000;
  {
    ProgressLine line(out.file(), true, fake_clock, 81);
    line.file_begin("f\n1", 1000, 1);
    EXPECT_EQ(out.take(), "\r0 B of 1.00 kB (0%), reading: f\\n1\x1b[K");
    fake_now += 0.1;
    line.add_bytes(1000);  // not due
    EXPECT_EQ(out.take(), "");
    fake_now += 0.1;
    line.add_bytes(500);  // due: 0.2 s after the first draw
    EXPECT_EQ(out.take(),
              "\r500 B of 1.00 kB (50%), pass 1 of 1, 7.50 kB/s, 0:00 left: f\\n1\x1b[K");
    line.clear();
    EXPECT_EQ(out.take(), "\r\x1b[K");
    line.clear();  // nothing drawn: nothing to erase
    EXPECT_EQ(out.take(), "");
    fake_now += 0.19;
    line.add_bytes(100);
    EXPECT_EQ(out.take(), "");
    fake_now += 0.01;
    line.add_bytes(100);
    EXPECT_NE(out.take(), "");
  }
  // Going out of scope with the line drawn erases it.
  EXPECT_EQ(out.take(), "\r\x1b[K");
}

// Asked for off a terminal, each redraw is a line of its own, every few
// seconds at most, and nothing is ever erased.
TEST(Progress, OffTerminalLinesAndNoErasing) {
  Captured out;
  fake_now = 0;
  {
    ProgressLine line(out.file(), false, fake_clock, 0);
    line.count_begin();
    line.count_file(10);
    line.count_file(20);
    fake_now = 4.9;
    line.count_file(30);  // not due
    fake_now = 5;
    line.count_file(40);
    line.count_end(1);
    fake_now = 7;
    line.file_begin("a", 10, 1);  // not due
    fake_now = 10;
    line.add_bytes(10);
    line.file_end();
    line.clear();
  }
  EXPECT_EQ(out.take(),
            "counting: 0 files, 0 B\n"
            "counting: 4 files, 100 B\n"
            "0 of 4 files, 3 B of 100 B (3%), 2 B/s, 2:25 left: a\n");
}

// A walk: the counting pass's totals, files that end early count their
// whole share, and files the count did not see do not push past 100%.
TEST(Progress, WalkTotalsAcrossFiles) {
  Captured out;
  fake_now = 0;
  ProgressLine line(out.file(), true, fake_clock, 200);
  line.count_begin();
  line.count_file(100);
  line.count_file(300);
  line.count_end(2);  // 1600 bytes to move
  EXPECT_EQ(line.state().work_total, 1600u);
  line.file_begin("a", 100, 2);
  line.add_bytes(100);  // the read, then a failure
  line.file_end();
  EXPECT_EQ(line.state().work_done, 400u);
  EXPECT_EQ(line.state().files_done, 0u);
  line.walk_file_done(100);
  EXPECT_EQ(line.state().work_done, 400u);
  EXPECT_EQ(line.state().files_done, 1u);
  line.file_begin("b", 300, 2);
  for (int i = 0; i < 4; ++i) line.add_bytes(300);
  line.file_end();
  line.walk_file_done(300);
  EXPECT_EQ(line.state().work_done, 1600u);
  EXPECT_EQ(line.state().files_done, 2u);
  fake_now = 10;
  line.file_begin("late", 50, 2);
  line.add_bytes(200);
  line.file_end();
  line.walk_file_done(50);
  EXPECT_EQ(render_progress(line.state(), 200),
            "3 of 3 files, 400 B of 400 B (100%), 180 B/s, 0:00 left: late");
}

// The counting pass finds the regular files the walk refreshes: not links
// (not even to files), FIFOs or directories, at every depth.
TEST(Progress, CountingPassCountsRegularFilesOnly) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "sub/deeper").c_str(), 0755), 0);
  write_file(dir / "a", std::string(1000, 'a'));
  write_file(dir / "sub/b", std::string(20, 'b'));
  write_file(dir / "sub/deeper/c", "");
  ASSERT_EQ(symlink("a", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("sub", (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  Captured out;
  fake_now = 0;
  ProgressLine line(out.file(), true, fake_clock, 200);
  count_tree(dir.path().c_str(), &line);
  line.count_end(3);
  EXPECT_EQ(line.state().files_total, 3u);
  EXPECT_EQ(line.state().data_total, 1020u);
  EXPECT_EQ(line.state().work_total, 5100u);
  EXPECT_EQ(out.take(), "\rcounting: 0 files, 0 B\x1b[K\r\x1b[K");
}

}  // namespace
}  // namespace dunor::test
