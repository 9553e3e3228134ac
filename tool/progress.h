// The progress line: one status line on standard error, redrawn in place a
// few times a second at most, while a file or a tree is refreshed.
//
// On a terminal the line is drawn after a carriage return and ends with
// "erase to end of line" (ESC [K), cut to the terminal's width, and it is
// erased before anything else is printed on either stream, so that what
// scrolls up is exactly the tool's result lines. Asked for where standard
// error is not a terminal (--progress), each redraw is a line of its own,
// one every few seconds, and nothing needs erasing.
//
// A refresh moves each file's bytes passes + 2 times (the first read, one
// write per pass, the verification read); the line counts that work, so
// that its share done and its time left hold across the phases. For a walk
// a counting pass over the tree comes first and gives the totals (the walk
// itself, refreshing nothing: count_tree, walk.h), and every file the walk
// hands to a refresh counts as done once that ends, however it ends.
//
// For a single file the line names what the refresh is doing and the
// window in hand, as the refresh tells it (window_phase): reading a window,
// checking it against the whole digest of the record, proving it, a pass
// over it, verifying it. Cut to the terminal's width, the line keeps its
// figures and shortens the name in its middle, so that its start and its
// end stay in view.
//
// Rendering is a pure function of a ProgressState; the line keeps the
// state, asks its clock whether a redraw is due, and writes. The clock is
// handed in, so that tests run it on time of their own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace dunor {

// Least time between two redraws on a terminal, in seconds.
inline constexpr double PROGRESS_REDRAW_SECONDS = 0.2;
// Least time between two lines off a terminal (--progress into a log).
inline constexpr double PROGRESS_LOG_SECONDS = 5;

// What a single file's refresh is doing with the window in hand.
enum class ProgressPhase {
  READING,    // the first read of the window
  CHECKING,   // a read before any write, for the record's whole digest
  PROVING,    // the window's bytes proven: read again, or held to the record
  PASS,       // a pass rewriting it
  VERIFYING,  // the read back from the disk after the last pass
};

// What the line shows. Byte counts are bytes moved (read or written).
struct ProgressState {
  bool counting = false;     // the counting pass of a walk is running
  bool walk = false;         // a tree: the files and the tree's totals are shown
  uint64_t files_done = 0;   // walk: files finished (refreshed, failed or not due)
  uint64_t files_total = 0;  // walk: files to refresh that the counting pass found
  uint64_t data_total = 0;   // bytes of file data: the file's size, or the tree's
  uint64_t work_done = 0;    // bytes moved so far
  uint64_t work_total = 0;   // bytes the whole job moves
  int passes = 1;            // single file: to name the phase
  double elapsed = 0;        // seconds since the job started (counting excluded)
  std::string name;          // the current file, already quoted
  // A single file: what its refresh does now, and to which window.
  ProgressPhase phase = ProgressPhase::READING;
  int pass = 0;          // PASS: which one, from 1
  uint64_t window = 0;   // the window in hand, from 0
  uint64_t windows = 0;  // the file's windows; shown when more than one
};

// The line for `state`, at most `width` columns (a column per character).
// No control characters. When it is too wide, the name is cut in its
// middle ("start...end"); where not even "a...z" would fit, the name is
// left out and the rest cut at the width.
std::string render_progress(const ProgressState& state, size_t width);

// `name` in at most `width` columns: whole when it fits, else its start
// and its end with "..." between, the start one column longer when the
// columns do not share evenly; in fewer columns than "..." takes, its start
// alone. Cut before a character, never inside one.
std::string cut_in_middle(const std::string& name, size_t width);

// "12.3 MB" and the like: decimal units, three significant digits.
std::string human_bytes(uint64_t bytes);

// "1:05" or "2:03:04" for a count of seconds.
std::string human_duration(double seconds);

class ProgressLine {
 public:
  using Clock = double (*)();

  // Draws on `out` (standard error), which is a terminal when `terminal`
  // is set; `width` is the terminal's width (0: ask the terminal at each
  // draw, 80 when it cannot say).
  ProgressLine(FILE* out, bool terminal, Clock clock, size_t width = 0);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // A walk's counting pass: begin, one call per regular file met (drawn
  // when due), end with the totals (erases the line).
  void count_begin();
  void count_file(uint64_t size);
  void count_end(int passes);

  // A file begins: a single file (no walk), or the next file of a walk.
  void file_begin(const char* name, uint64_t size, int passes);
  // After each read or write of the current file: `bytes` moved.
  void add_bytes(uint64_t bytes);
  // The current file's refresh turns to `phase` on window `window` (from
  // 0) of `windows`; `pass` (from 1) with PASS. Drawn when due.
  void window_phase(ProgressPhase phase, uint64_t window, uint64_t windows, int pass = 0);
  // The current file is finished, however it ended: its remaining share
  // of the work counts as done.
  void file_end();
  // A walk's file is finished, however it ended (refreshed, failed before
  // its refresh began or during it, not due): one more file done, and the
  // work done is that of the files done so far, each with the share its
  // size gives it, as the counting pass counted it.
  void walk_file_done(uint64_t size);

  // Erases the line if it is drawn. Call before every line printed on
  // standard output or standard error; the next redraw comes when due.
  void clear();

  const ProgressState& state() const { return state_; }

 private:
  void draw_if_due();
  void draw();
  size_t columns() const;

  FILE* out_;
  bool terminal_;
  Clock clock_;
  size_t width_;
  ProgressState state_;
  double start_ = 0;         // clock reading when the work began
  double last_draw_ = -1;    // clock reading of the last draw; -1: none yet
  bool drawn_ = false;       // a terminal line is on the screen
  uint64_t file_share_ = 0;  // work of the current file
  uint64_t file_moved_ = 0;  // work of the current file done
  uint64_t walk_done_ = 0;   // work of the walk's files done
};

}  // namespace dunor
