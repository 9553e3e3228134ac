// The progress line on time of the test's own: what it renders, when it
// redraws, and that it is erased before anything else is printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hooks.h"
#include "progress.h"
#include "record.h"
#include "refresh.h"
#include "support/guard.h"
#include "tool/tool_helpers.h"
#include "walk.h"

namespace dunor::test {
namespace {

double fake_now = 0;
double fake_clock() {
  return fake_now;
}
// Ten seconds later at every reading: each change of the line is drawn.
double jumping_clock() {
  return fake_now += 10;
}

// The phase a single file's line names: what follows its share done, up
// to the rate or the name.
std::string phase_of(const std::string& line) {
  const size_t from = line.find("%), ");
  if (from == std::string::npos) return "<no phase in: " + line + ">";
  const size_t start = from + 4;
  const size_t end = std::min(line.find(", ", start), line.find(": ", start));
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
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
  // The file in 3 windows, as the refresh names them.
  auto at = [&file](ProgressPhase phase, uint64_t window, int pass = 0) {
    ProgressState s = file;
    s.phase = phase;
    s.window = window;
    s.windows = 3;
    s.pass = pass;
    return s;
  };
  ProgressState one_window = file;
  one_window.windows = 1;
  one_window.phase = ProgressPhase::PASS;
  one_window.pass = 2;
  ProgressState walk;
  walk.walk = true;
  walk.files_done = 12;
  walk.files_total = 1234;
  walk.data_total = 10000000000;
  walk.work_total = 30000000000;
  walk.work_done = 15000000000;
  walk.elapsed = 100;
  walk.name = "photos/a.raw";
  // A walk's line shows no phase, whatever its file is doing.
  ProgressState walk_in_pass = walk;
  walk_in_pass.phase = ProgressPhase::PASS;
  walk_in_pass.pass = 1;
  walk_in_pass.windows = 4;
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
      // Before the refresh names a window.
      {file, 0, 0, 200, "0 B of 100 MB (0%), reading: big.iso"},
      {at(ProgressPhase::READING, 0), 10000000, 1, 200,
       "2.50 MB of 100 MB (2%), reading (window 1 of 3), 10.0 MB/s, 0:39 left: big.iso"},
      {at(ProgressPhase::PROVING, 0), 30000000, 2, 200,
       "7.50 MB of 100 MB (7%), proving (window 1 of 3), 15.0 MB/s, 0:25 left: big.iso"},
      {at(ProgressPhase::PASS, 0, 1), 40000000, 2, 200,
       "10.0 MB of 100 MB (10%), pass 1 of 2 (window 1 of 3), 20.0 MB/s, 0:18 left: big.iso"},
      {at(ProgressPhase::PASS, 1, 2), 200000000, 4, 200,
       "50.0 MB of 100 MB (50%), pass 2 of 2 (window 2 of 3), 50.0 MB/s, 0:04 left: big.iso"},
      {at(ProgressPhase::CHECKING, 2), 60000000, 2, 200,
       "15.0 MB of 100 MB (15%), checking (window 3 of 3), 30.0 MB/s, 0:11 left: big.iso"},
      {at(ProgressPhase::VERIFYING, 2), 400000000, 8, 200,
       "100 MB of 100 MB (100%), verifying (window 3 of 3), 50.0 MB/s, 0:00 left: big.iso"},
      // The phase is the one the refresh named, not a share of the work.
      {at(ProgressPhase::READING, 1), 300000000, 6, 200,
       "75.0 MB of 100 MB (75%), reading (window 2 of 3), 50.0 MB/s, 0:02 left: big.iso"},
      // A file of one window names no window.
      {one_window, 250000000, 5, 200,
       "62.5 MB of 100 MB (62%), pass 2 of 2, 50.0 MB/s, 0:03 left: big.iso"},
      {walk, 15000000000, 100, 200,
       "12 of 1234 files, 5.00 GB of 10.0 GB (50%), 150 MB/s, 1:40 left: photos/a.raw"},
      {walk_in_pass, 15000000000, 100, 200,
       "12 of 1234 files, 5.00 GB of 10.0 GB (50%), 150 MB/s, 1:40 left: photos/a.raw"},
      // Cut to the width: the name in its middle, then, where even "a...z"
      // has no room, the name left out and the rest cut.
      {walk, 15000000000, 100, 77,
       "12 of 1234 files, 5.00 GB of 10.0 GB (50%), 150 MB/s, 1:40 left: photos/a.raw"},
      {walk, 15000000000, 100, 76,
       "12 of 1234 files, 5.00 GB of 10.0 GB (50%), 150 MB/s, 1:40 left: phot....raw"},
      {walk, 15000000000, 100, 75,
       "12 of 1234 files, 5.00 GB of 10.0 GB (50%), 150 MB/s, 1:40 left: phot...raw"},
      {walk, 15000000000, 100, 70,
       "12 of 1234 files, 5.00 GB of 10.0 GB (50%), 150 MB/s, 1:40 left: p...w"},
      {walk, 15000000000, 100, 69,
       "12 of 1234 files, 5.00 GB of 10.0 GB (50%), 150 MB/s, 1:40 left"},
      {walk, 15000000000, 100, 40, "12 of 1234 files, 5.00 GB of 10.0 GB (50"},
      {walk, 15000000000, 100, 10, "12 of 1234"},
      {at(ProgressPhase::PASS, 0, 1), 40000000, 2, 81,
       "10.0 MB of 100 MB (10%), pass 1 of 2 (window 1 of 3), 20.0 MB/s, 0:18 left: b...o"},
      {counting, 0, 0, 200, "counting: 1 file, 4.10 kB"},
  };
  for (const Case& c : cases) {
    ProgressState s = c.state;
    s.work_done = c.done;
    s.elapsed = c.elapsed;
    EXPECT_EQ(render_progress(s, c.width), c.line) << c.width;
  }
  // Cutting never splits a character: a name of 3-byte characters.
  ProgressState utf8 = counting;
  utf8.name =
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  EXPECT_EQ(render_progress(utf8, 33),
            "counting: 1 file, 4.10 kB: \xE2\x82\xAC\xE2\x82\xAC...\xE2\x82\xAC");
  EXPECT_EQ(render_progress(utf8, 34), "counting: 1 file, 4.10 kB: " + utf8.name);
  // An empty file has all its (no) work done.
  ProgressState empty = file;
  empty.data_total = empty.work_total = 0;
  EXPECT_EQ(render_progress(empty, 200), "0 B of 0 B (100%), reading: big.iso");
}

// A long name cut to fit: its start and its end, "..." between, the start
// the longer by a column when the columns do not share evenly.
TEST(Progress, NameCutInItsMiddle) {
  const std::string name = "photos/2024/summer/img0001.raw";  // 30 columns
  const std::pair<size_t, const char*> cases[] = {
      {40, "photos/2024/summer/img0001.raw"},
      {30, "photos/2024/summer/img0001.raw"},
      {29, "photos/2024/s...r/img0001.raw"},
      {12, "photo....raw"},
      {10, "phot...raw"},
      {6, "ph...w"},
      {5, "p...w"},
      {4, "p..."},
      {3, "..."},
      {2, "ph"},
      {0, ""},
  };
  for (const auto& [width, cut] : cases) EXPECT_EQ(cut_in_middle(name, width), cut) << width;
  // Two-byte characters are kept or left out whole.
  const std::string accents = "\xC3\xA9t\xC3\xA9/\xC3\xA0/\xC3\xA9t\xC3\xA9";  // "été/à/été"
  EXPECT_EQ(cut_in_middle(accents, 9), accents);
  EXPECT_EQ(cut_in_middle(accents, 8), "\xC3\xA9t\xC3\xA9...t\xC3\xA9");
  EXPECT_EQ(cut_in_middle(accents, 7), "\xC3\xA9t...t\xC3\xA9");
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
    line.window_phase(ProgressPhase::PASS, 0, 1, 1);  // not due either
    EXPECT_EQ(out.take(), "");
    fake_now += 0.1;
    line.add_bytes(500);  // due: 0.2 s after the first draw, in the phase named last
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

// The line names the phase and the window the refresh last told it of,
// from the first draw of the file on, and begins each file anew.
TEST(Progress, PhaseAndWindowAsTold) {
  Captured out;
  fake_now = 0;
  ProgressLine line(out.file(), true, fake_clock, 200);
  line.file_begin("f", 3000, 2);
  EXPECT_EQ(out.take(), "\r0 B of 3.00 kB (0%), reading: f\x1b[K");
  struct Step {
    ProgressPhase phase;
    uint64_t window;
    int pass;
    const char* shown;
  };
  const Step steps[] = {
      {ProgressPhase::READING, 0, 0, "reading (window 1 of 3)"},
      {ProgressPhase::PROVING, 0, 0, "proving (window 1 of 3)"},
      {ProgressPhase::PASS, 0, 1, "pass 1 of 2 (window 1 of 3)"},
      {ProgressPhase::PASS, 0, 2, "pass 2 of 2 (window 1 of 3)"},
      {ProgressPhase::CHECKING, 1, 0, "checking (window 2 of 3)"},
      {ProgressPhase::READING, 2, 0, "reading (window 3 of 3)"},
      {ProgressPhase::VERIFYING, 0, 0, "verifying (window 1 of 3)"},
      {ProgressPhase::VERIFYING, 2, 0, "verifying (window 3 of 3)"},
  };
  for (const Step& step : steps) {
    fake_now += 1;
    line.window_phase(step.phase, step.window, 3, step.pass);
    const std::string frame = out.take();
    ASSERT_TRUE(frame.starts_with("\r") && frame.ends_with(": f\x1b[K")) << frame;
    EXPECT_EQ(phase_of(frame.substr(1)), step.shown) << frame;
    line.add_bytes(1000);  // not due: nothing drawn
    EXPECT_EQ(out.take(), "");
  }
  // A file of one window names none; the next file starts at its reading.
  fake_now += 1;
  line.window_phase(ProgressPhase::PASS, 0, 1, 2);
  EXPECT_EQ(phase_of(out.take()), "pass 2 of 2");
  line.file_end();
  fake_now += 1;
  line.file_begin("g", 10, 1);
  EXPECT_EQ(out.take(), "\r0 B of 10 B (0%), reading: g\x1b[K");
}

// The refresh tells the line what it does, window by window: run as the
// tool runs it (windows of 16 KiB, pieces of 4 KiB, a file of three
// windows, two passes) on a clock that lets every change be drawn, off a
// terminal, so that each draw is a line of its own.
TEST(Progress, RefreshNamesItsPhasesWindowByWindow) {
  TempDir dir;
  const std::string f = dir / "f";
  const std::string content = random_bytes((32 << 10) + 5000, 20270105);
  write_file(f, content);
  // The phases a file of three windows goes through, each window proven
  // (or not) and rewritten twice before the next is read.
  auto expected = [](bool checked, bool proven) {
    std::vector<std::string> phases{"reading"};
    for (int w = 1; checked && w <= 3; ++w)
      phases.push_back("checking (window " + std::to_string(w) + " of 3)");
    for (int w = 1; w <= 3; ++w) {
      const std::string of = " (window " + std::to_string(w) + " of 3)";
      phases.push_back("reading" + of);
      if (proven) phases.push_back("proving" + of);
      phases.push_back("pass 1 of 2" + of);
      phases.push_back("pass 2 of 2" + of);
    }
    for (int w = 1; w <= 3; ++w)
      phases.push_back("verifying (window " + std::to_string(w) + " of 3)");
    return phases;
  };
  RecordOptions no_records;
  no_records.records = false;
  RecordOptions read_once = no_records;
  read_once.read_once = true;
  RecordOptions records;
  struct Case {
    const char* label;
    const RecordOptions* options;
    bool plant_whole_digest;  // a record of the whole digest only, checked first
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {"read twice", &no_records, false, expected(false, true)},
      {"--read-once", &read_once, false, expected(false, false)},
      {"a record of the whole digest", &records, true, expected(true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.plant_whole_digest) {
      FdGuard fd(open(f.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st;
      ASSERT_EQ(fstat(fd.get(), &st), 0);
      const std::string digest = sha256sum_of(f);
      if (record_write(fd.get(), record_make(digest.c_str(), st, time(nullptr) - 100)) !=
          RECORD_WRITTEN)
        GTEST_SKIP() << "no user extended attributes in " << dir.path();
    }
    const ChildRun r = run_in_child([&] {
      refresh_window_bytes = 16 << 10;
      refresh_piece_bytes = 4 << 10;
      int result;
      {
        ProgressLine line(stderr, false, jumping_clock, 200);
        RefreshHooks hooks;
        hooks.progress = &line;
        hooks.record = c.options;
        result = refresh_file(f.c_str(), 2, hooks);
      }
      fflush(stdout);
      fflush(stderr);
      _exit(result == 0 ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.err;
    EXPECT_EQ(r.out, success_line(f, content.size(), 2, sha256sum_of_bytes(content)));
    std::vector<std::string> phases;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
      ASSERT_TRUE(line.ends_with(": " + f)) << line;
      const std::string phase = phase_of(line);
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    EXPECT_EQ(phases, c.phases) << r.err;
  }
  EXPECT_EQ(read_file(f), content);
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
