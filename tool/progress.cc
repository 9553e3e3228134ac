#include "progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "names.h"

namespace dunor {
namespace {

constexpr size_t DEFAULT_COLUMNS = 80;
constexpr const char ERASE_LINE[] = "\r\x1b[K";
constexpr const char NAME_CUT[] = "...";
// The least room for a name cut in its middle: a character either side.
constexpr size_t NAME_CUT_MIN = sizeof NAME_CUT - 1 + 2;

// Columns `s` takes: one per character, UTF-8 continuation bytes take none.
size_t column_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The longest start of `s` that fits `width` columns, cut before a
// character, never inside one.
std::string cut_to_columns(const std::string& s, size_t width) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      // Tested only at the first byte of a character, so the continuation bytes of the last one
      // that fits are kept.
      if (n == width) return s.substr(0, i);
      ++n;
    }
  }
  return s;
}

// The shortest end of `s` that takes `width` columns (all of `s` when it
// takes fewer), begun at a character, never inside one.
std::string last_columns(const std::string& s, size_t width) {
  if (width == 0) return "";
  size_t n = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++n == width) return s.substr(i);
  }
  return s;
}

std::string format(const char* fmt, double value) {
  char buf[64];
  snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// "102 MB of 300 MB (34%)": data bytes done of the total, the share of the
// work done. Work beyond the total (files the count did not see) shows as
// all of it.
std::string amount_done(const ProgressState& s) {
  const uint64_t done = std::min(s.work_done, s.work_total);
  // Work covers several trips over the data, so its share is scaled back to data bytes. With 300
  // MB and 3 passes the total is 1500 MB of work; 510 MB done is 34%, shown as 102 MB.
  const double share =
      s.work_total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(s.work_total);
  const uint64_t data_done = static_cast<uint64_t>(static_cast<double>(s.data_total) * share);
  const unsigned percent =
      s.work_total == 0 ? 100u : static_cast<unsigned>(done * 100 / s.work_total);
  return human_bytes(data_done) + " of " + human_bytes(s.data_total) + " (" +
         std::to_string(percent) + "%)";
}

// ", 45.6 MB/s, 0:21 left" once there is a rate to speak of.
std::string speed_and_time_left(const ProgressState& s) {
  // Returning early also keeps the rate above zero for the division below.
  if (s.elapsed <= 0 || s.work_done == 0) return "";
  const double rate = static_cast<double>(s.work_done) / s.elapsed;
  const uint64_t left = s.work_total > s.work_done ? s.work_total - s.work_done : 0;
  return ", " + human_bytes(static_cast<uint64_t>(rate)) + "/s, " +
         human_duration(static_cast<double>(left) / rate) + " left";
}

// What a single file's refresh is doing: "reading", "pass 2 of 3" and the
// like, with the window in hand when the file has more than one:
// "pass 2 of 3 (window 4 of 9)".
std::string phase(const ProgressState& s) {
  std::string text;
  switch (s.phase) {
    case ProgressPhase::READING:
      text = "reading";
      break;
    case ProgressPhase::CHECKING:
      text = "checking";
      break;
    case ProgressPhase::PROVING:
      text = "proving";
      break;
    case ProgressPhase::PASS:
      text = "pass " + std::to_string(s.pass) + " of " + std::to_string(s.passes);
      break;
    case ProgressPhase::VERIFYING:
      text = "verifying";
      break;
  }
  if (s.windows > 1) {
    text += " (window " + std::to_string(s.window + 1) + " of " + std::to_string(s.windows) + ")";
  }
  return text;
}

}  // namespace

std::string human_bytes(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* UNITS[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // The limits here and below sit where printf would round up to one more digit: 999600 bytes is
  // 999.6 kB, which would print as 1000 kB, so it moves on to 1.00 MB.
  while (value >= 999.5 && unit + 1 < std::size(UNITS)) {
    value /= 1000.0;
    ++unit;
  }
  const char* fmt = value < 9.995 ? "%.2f" : value < 99.95 ? "%.1f" : "%.0f";
  return format(fmt, value) + " " + UNITS[unit];
}

std::string human_duration(double seconds) {
  // Rounded before it is split, so 59.6 seconds gives 1:00 and not 0:60.
  const uint64_t s = seconds <= 0 ? 0 : static_cast<uint64_t>(std::llround(seconds));
  char buf[64];
  if (s >= 3600) {
    snprintf(buf, sizeof buf, "%" PRIu64 ":%02u:%02u", s / 3600, static_cast<unsigned>(s / 60 % 60),
             static_cast<unsigned>(s % 60));
  } else {
    snprintf(buf, sizeof buf, "%u:%02u", static_cast<unsigned>(s / 60),
             static_cast<unsigned>(s % 60));
  }
  return buf;
}

std::string cut_in_middle(const std::string& name, size_t width) {
  constexpr size_t cut = sizeof NAME_CUT - 1;
  if (column_count(name) <= width) return name;
  if (width < cut) return cut_to_columns(name, width);
  const size_t kept = width - cut;
  const size_t tail = kept / 2;
  return cut_to_columns(name, kept - tail) + NAME_CUT + last_columns(name, tail);
}

std::string render_progress(const ProgressState& s, size_t width) {
  std::string line;
  if (s.counting) {
    line = "counting: " + std::to_string(s.files_total) + " file" +
           (s.files_total == 1 ? "" : "s") + ", " + human_bytes(s.data_total);
  } else if (s.walk) {
    line = std::to_string(s.files_done) + " of " +
           std::to_string(std::max(s.files_total, s.files_done)) + " files, " + amount_done(s) +
           speed_and_time_left(s);
  } else {
    line = amount_done(s) + ", " + phase(s) + speed_and_time_left(s);
  }
  if (!s.name.empty()) {
    const size_t used = column_count(line) + 2;  // and the ": " before the name
    if (used + column_count(s.name) <= width) return line + ": " + s.name;
    if (used + NAME_CUT_MIN <= width) return line + ": " + cut_in_middle(s.name, width - used);
  }
  return column_count(line) <= width ? line : cut_to_columns(line, width);
}

ProgressLine::ProgressLine(FILE* out, bool terminal, Clock clock, size_t width)
    : out_(out), terminal_(terminal), clock_(clock), width_(width), start_(clock()) {}

// Erases a line still on the terminal, so `out` must stay open for as long as this object lives.
ProgressLine::~ProgressLine() {
  clear();
}

void ProgressLine::count_begin() {
  state_.counting = true;
  state_.walk = true;
  draw_if_due();
}

void ProgressLine::count_file(uint64_t size) {
  ++state_.files_total;
  state_.data_total += size;
  draw_if_due();
}

void ProgressLine::count_end(int passes) {
  state_.counting = false;
  state_.passes = passes;
  // One read, the passes and one verifying read each move all the data, hence passes + 2.
  state_.work_total = state_.data_total * static_cast<uint64_t>(passes + 2);
  // The clock restarts so that time spent counting does not lower the rate.
  start_ = clock_();
  clear();
}

void ProgressLine::file_begin(const char* name, uint64_t size, int passes) {
  state_.name = quote_name(name);
  state_.phase = ProgressPhase::READING;
  state_.pass = 0;
  state_.window = 0;
  state_.windows = 0;
  file_share_ = size * static_cast<uint64_t>(passes + 2);
  file_moved_ = 0;
  if (!state_.walk) {
    state_.passes = passes;
    state_.data_total = size;
    state_.work_total = file_share_;
    state_.work_done = 0;
  }
  draw_if_due();
}

void ProgressLine::add_bytes(uint64_t bytes) {
  file_moved_ += bytes;
  state_.work_done += bytes;
  draw_if_due();
}

void ProgressLine::window_phase(ProgressPhase phase, uint64_t window, uint64_t windows, int pass) {
  state_.phase = phase;
  state_.window = window;
  state_.windows = windows;
  state_.pass = pass;
  draw_if_due();
}

void ProgressLine::file_end() {
  if (file_moved_ < file_share_) state_.work_done += file_share_ - file_moved_;
  file_moved_ = file_share_;
}

void ProgressLine::walk_file_done(uint64_t size) {
  walk_done_ += size * static_cast<uint64_t>(state_.passes + 2);
  state_.work_done = walk_done_;
  ++state_.files_done;
  draw_if_due();
}

void ProgressLine::clear() {
  // drawn_ is set only on a terminal, so a log never receives the erase sequence. Call this before
  // printing anything else there, or the text lands on the progress line.
  if (!drawn_) return;
  fputs(ERASE_LINE, out_);
  fflush(out_);
  drawn_ = false;
}

void ProgressLine::draw_if_due() {
  const double now = clock_();
  const double interval = terminal_ ? PROGRESS_REDRAW_SECONDS : PROGRESS_LOG_SECONDS;
  // A negative last_draw_ means nothing was drawn yet, and the first call draws at once.
  if (last_draw_ >= 0 && now - last_draw_ < interval) return;
  last_draw_ = now;
  state_.elapsed = state_.counting ? 0 : now - start_;
  draw();
}

void ProgressLine::draw() {
  // Keep off the last column: a terminal that wraps there would scroll.
  const size_t width = columns() > 1 ? columns() - 1 : 1;
  std::string text = render_progress(state_, width);
  if (terminal_) {
    // Overwrites in place and then erases what a longer previous line left behind.
    text = "\r" + text + "\x1b[K";
  } else {
    text += "\n";
  }
  fwrite(text.data(), 1, text.size(), out_);
  fflush(out_);
  drawn_ = terminal_;
}

size_t ProgressLine::columns() const {
  // A fixed width wins over the terminal's. Otherwise the size is asked for at every draw, so a
  // resized window is noticed; a reported width of 0 counts as unknown.
  if (width_ != 0) return width_;
  struct winsize ws {};
  if (terminal_ && ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return DEFAULT_COLUMNS;
}

}  // namespace dunor
