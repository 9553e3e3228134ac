// Every byte the refresh writes is proven first, as a user meets it on real
// ext4 and xfs file systems mounted from loop devices: the small-window
// build (16 KiB windows, 4 KiB pieces) refreshes files of one window, of
// several, and sparse ones with data in two windows, under the fault shim,
// which makes chosen reads return one byte inverted (a misread; the disk
// keeps its bytes). Each kind of proof (a first refresh read twice, a record
// with each window's digest, one with digests of other windows, one with
// the whole digest only, an old text record, --read-once) meets a misread
// in each read it makes of a window.
//
// The reads of a refresh, counted as the shim counts them (one pread a
// piece; holes are not read): a first sweep of every window when the file
// has several windows and the record holds no digests of them (the whole
// digest only, or digests of windows of another size);
// then window by window its first read, a second one without a record (or
// when the first disagrees with the record), a third and a fourth when
// they disagree; then the verification of every window. The Nth read that
// a misread goes into is worked out from that, and checked against the
// shim's trace.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "record.h"
#include "support/guard.h"
#include "support/sha256.h"
#include "tool/record_helpers.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";
constexpr uint64_t W = SMALL_WINDOW_BYTES;
constexpr uint64_t PIECE = SMALL_PIECE_BYTES;
constexpr time_t REFRESHED = 1798213781;
const std::string DATE = "2026-12-25 15:49:41 UTC";

std::string digest_of(const std::string& bytes) {
  char hex[SHA256_HEX_SIZE];
  sha256_hex(bytes.data(), bytes.size(), hex);
  return hex;
}

std::string flipped(std::string bytes, uint64_t at) {
  bytes[at] = static_cast<char>(~bytes[at]);
  return bytes;
}

// A run of data, [start, end).
struct Span {
  uint64_t start, end;
};

// A file's shape: its size, where its data lies (the rest is a hole), the
// window a misread goes into and the byte it inverts there.
struct Shape {
  const char* name;
  uint64_t size;
  std::vector<Span> data;
  uint64_t window;
  uint64_t misread_at;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"one window", 10000, {{0, 10000}}, 0, 5000},
      {"three windows", 2 * W + 5000, {{0, 2 * W + 5000}}, 1, W + 6000},
      {"two full windows, the last byte", 2 * W, {{0, 2 * W}}, 1, 2 * W - 1},
      {"sparse, data in two windows",
       3 * W,
       {{0, 6000}, {2 * W + 4096, 2 * W + 12000}},
       2,
       2 * W + 6000},
      {"sparse, two runs in the misread window",
       2 * W + 100,
       {{0, 3000}, {9000, 12000}, {W + 500, W + 600}, {2 * W, 2 * W + 100}},
       0,
       10000},
  };
  return all;
}

const Shape& three_windows() {
  return shapes()[1];
}

// Writes the file of `shape`: random bytes where it holds data, a hole
// elsewhere, its pages on the disk and dropped. Returns its content.
std::string make_file(const std::string& path, const Shape& shape, uint64_t seed) {
  std::string content(shape.size, '\0');
  FdGuard fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  EXPECT_GE(fd.get(), 0);
  for (const Span& d : shape.data) {
    const std::string bytes = random_bytes(d.end - d.start, seed + d.start);
    content.replace(d.start, bytes.size(), bytes);
    EXPECT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(d.start)),
              static_cast<ssize_t>(bytes.size()));
  }
  EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(shape.size)), 0);
  EXPECT_EQ(fsync(fd.get()), 0);
  fd.close_now();
  drop_cached_pages(path);
  set_old_times(path);
  return content;
}

// The data runs the kernel reports for the file (SEEK_DATA, SEEK_HOLE).
std::vector<Span> runs_of(const std::string& path) {
  std::vector<Span> runs;
  FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const off_t size = lseek(fd.get(), 0, SEEK_END);
  for (off_t at = lseek(fd.get(), 0, SEEK_DATA); at >= 0 && at < size;) {
    const off_t hole = lseek(fd.get(), at, SEEK_HOLE);
    runs.push_back({static_cast<uint64_t>(at), static_cast<uint64_t>(hole)});
    at = lseek(fd.get(), hole, SEEK_DATA);
  }
  return runs;
}

// The reads one read of each window takes (a pread per piece of each of
// its runs), and where byte `at` comes in the reads of its window.
struct Pieces {
  std::vector<uint64_t> per_window;
  uint64_t of_byte = 0;  // 0 for the window's first read call
};

Pieces pieces_of(const std::vector<Span>& runs, uint64_t size, uint64_t at) {
  Pieces p;
  p.per_window.assign(record_window_count(size, W), 0);
  for (uint64_t i = 0; i < p.per_window.size(); ++i) {
    const uint64_t start = i * W, end = std::min(size, start + W);
    for (const Span& run : runs) {
      const uint64_t from = std::max(run.start, start), to = std::min(run.end, end);
      for (uint64_t piece = from; piece < to; piece += PIECE) {
        if (at >= piece && at < std::min(piece + PIECE, to)) p.of_byte = p.per_window[i];
        ++p.per_window[i];
      }
    }
  }
  return p;
}

// What proves the windows of the file.
enum class Proof {
  FIRST_REFRESH,
  WINDOW_RECORD,
  OTHER_WINDOW_RECORD,  // digests of windows of another size (another build's)
  WHOLE_RECORD,
  TEXT_RECORD,
  READ_ONCE,
  READ_ONCE_RECORD,  // --read-once, and a record with window digests that proves the reads anyway
};

struct ProofKind {
  const char* name;
  Proof proof;
};
const ProofKind PROOFS[] = {
    {"first refresh", Proof::FIRST_REFRESH},
    {"record with window digests", Proof::WINDOW_RECORD},
    {"record with digests of half windows", Proof::OTHER_WINDOW_RECORD},
    {"record with the whole digest only", Proof::WHOLE_RECORD},
    {"old text record", Proof::TEXT_RECORD},
    {"--read-once", Proof::READ_ONCE},
    {"--read-once, record with window digests", Proof::READ_ONCE_RECORD},
};

// The reads the refresh makes of the window a misread goes into.
enum class Read { SWEEP, FIRST, SECOND, THIRD, FOURTH, VERIFY };

// One misread: the read it goes into, and the byte inverted: the shape's
// misread_at, or with `other` the byte beside it in the same read call.
// `onward`: every read from that one on that covers the byte returns it
// inverted (a misread that recurs).
struct Misread {
  Read read;
  bool other = false;
  bool onward = false;
};

// How a refresh ends.
enum class End {
  NOT_MET,        // the pattern needs a read this proof does not make
  CLEAN,          // verified, nothing to say
  NOTE_READ,      // verified, the note: agreed with an earlier read
  NOTE_RECORD,    // verified, the note: agreed with the record
  WRITTEN,        // verified, the misread written back (read alike, taken as the content)
  WRITTEN_NOTE,   // the same, after the note that a read agreed with an earlier one
  UNSTABLE,       // refused from the window on: read differently each time
  DIFFERS,        // refused from the window on: read twice alike, not as recorded
  SWEEP_DIFFERS,  // refused before any write: the first sweep's digest is not the record's
  CHANGED,        // the verification read back other bytes than were written
  // The misread written back (read alike), and the verification, whose read
  // inverts the byte again, reads the disk's old byte: refused.
  WRITTEN_CHANGED,
  WRITTEN_NOTE_CHANGED,  // the same, after the note
};

bool verified(End end) {
  return end == End::CLEAN || end == End::NOTE_READ || end == End::NOTE_RECORD ||
         end == End::WRITTEN || end == End::WRITTEN_NOTE;
}

bool misread_written(End end) {
  return end == End::WRITTEN || end == End::WRITTEN_NOTE || end == End::WRITTEN_CHANGED ||
         end == End::WRITTEN_NOTE_CHANGED;
}

// A misread pattern and how each family of proof ends with it: read
// twice without a record, read once, proven against a record (window
// digests; or those of a first sweep, which also meets SWEEP misreads).
struct Pattern {
  const char* name;
  std::vector<Misread> misreads;
  End twice, once, record;
};

const std::vector<Pattern>& patterns() {
  using R = Read;
  using E = End;
  static const std::vector<Pattern> all = {
      {"no misread", {}, E::CLEAN, E::CLEAN, E::CLEAN},
      {"first read", {{R::FIRST}}, E::NOTE_READ, E::WRITTEN, E::NOTE_RECORD},
      {"second read", {{R::SECOND}}, E::NOTE_READ, E::NOT_MET, E::NOT_MET},
      {"first and second reads, other bytes",
       {{R::FIRST}, {R::SECOND, true}},
       E::NOTE_READ,
       E::NOT_MET,
       E::NOTE_RECORD},
      // Two reads alike are the content as far as any read can tell.
      {"first and second reads alike",
       {{R::FIRST}, {R::SECOND}},
       E::WRITTEN,
       E::NOT_MET,
       E::DIFFERS},
      {"third read", {{R::FIRST}, {R::THIRD, true}}, E::UNSTABLE, E::NOT_MET, E::UNSTABLE},
      // Two reads of three alike: the third agrees with the first.
      {"third read as the first",
       {{R::FIRST}, {R::THIRD}},
       E::WRITTEN_NOTE,
       E::NOT_MET,
       E::UNSTABLE},
      {"fourth read", {{R::FIRST}, {R::FOURTH, true}}, E::UNSTABLE, E::NOT_MET, E::NOT_MET},
      // A sweep that contradicts the record is made again: the second one
      // agrees with the record.
      {"first sweep", {{R::SWEEP}}, E::NOT_MET, E::NOT_MET, E::NOTE_RECORD},
      {"verification", {{R::VERIFY}}, E::CHANGED, E::CHANGED, E::CHANGED},
      // Misreads that recur: every read of the byte from one on. Without a
      // record they are read alike and written back; the verification's
      // read then inverts the written byte again.
      {"every read", {{R::FIRST, false, true}}, E::WRITTEN_CHANGED, E::WRITTEN_CHANGED, E::DIFFERS},
      {"every read from the second",
       {{R::SECOND, false, true}},
       E::WRITTEN_NOTE_CHANGED,
       E::NOT_MET,
       E::NOT_MET},
      {"every read from the first sweep",
       {{R::SWEEP, false, true}},
       E::NOT_MET,
       E::NOT_MET,
       E::SWEEP_DIFFERS},
      {"every read from the verification",
       {{R::VERIFY, false, true}},
       E::CHANGED,
       E::CHANGED,
       E::CHANGED},
  };
  return all;
}

// The byte beside `at` in the same piece: the next one, or the one before
// at the end of a piece.
uint64_t other_byte(uint64_t at) {
  return (at + 1) % PIECE != 0 ? at + 1 : at - 1;
}

// The refresh of one case as the shim sees it: how many reads each window
// takes and which window is misread.
struct Plan {
  bool sweep;      // a first sweep over every window
  uint64_t reads;  // reads of a window with data: 2 without a record, else 1
  Pieces pieces;
  uint64_t window;
};

uint64_t sum(const std::vector<uint64_t>& v, uint64_t from, uint64_t to) {
  uint64_t s = 0;
  for (uint64_t i = from; i < to; ++i) s += v[i];
  return s;
}

// The number (from 1) of the read call that brings the misread byte in
// `read` of its window.
uint64_t read_call(const Plan& plan, Read read) {
  const std::vector<uint64_t>& per = plan.pieces.per_window;
  const uint64_t all = per.size();
  const uint64_t swept = plan.sweep ? sum(per, 0, all) : 0;
  const uint64_t in_window = plan.pieces.of_byte + 1;
  switch (read) {
    case Read::SWEEP:
      return sum(per, 0, plan.window) + in_window;
    case Read::VERIFY:
      return swept + plan.reads * sum(per, 0, all) + sum(per, 0, plan.window) + in_window;
    default: {
      const uint64_t nth = static_cast<uint64_t>(read) - static_cast<uint64_t>(Read::FIRST);
      return swept + plan.reads * sum(per, 0, plan.window) + nth * per[plan.window] + in_window;
    }
  }
}

// The reads of a shim trace, in order: where each began and how much came.
std::vector<Span> reads_in(const std::string& log) {
  std::vector<Span> reads;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    unsigned long long ask, at;
    long long got;
    if (sscanf(line.c_str(), "pread %llu at %llu = %lld", &ask, &at, &got) == 3)
      reads.push_back({at, at + static_cast<uint64_t>(std::max(got, 0LL))});
  }
  return reads;
}

// The byte ranges a shim trace shows written: each write is placed by a
// seek from the start of the file.
std::vector<Span> writes_in(const std::string& log) {
  std::vector<Span> writes;
  std::istringstream in(read_file(log));
  unsigned long long at = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long long to, ask;
    long long got;
    if (sscanf(line.c_str(), "lseek %llu SET = %llu", &at, &to) == 2) continue;
    if (sscanf(line.c_str(), "write %llu = %lld", &ask, &got) == 2 && got > 0) {
      writes.push_back({at, at + static_cast<uint64_t>(got)});
      at += static_cast<uint64_t>(got);
    }
  }
  return writes;
}

// "A-B", the first and last byte of window `i` of a file of `size` bytes.
std::string window_range(uint64_t i, uint64_t size) {
  return std::to_string(i * W) + "-" + std::to_string(std::min(size, (i + 1) * W) - 1);
}

std::string silent_change(const std::string& path, const std::string& recorded,
                          const std::string& now) {
  return P + path + " changed since its refresh of " + DATE +
         " without being modified; not rewritten\n  sha256 recorded: " + recorded +
         "\n  sha256 now:      " + now + "\n";
}

// The last line of a refresh's refusal of a silent change.
std::string accept_hint(const std::string& path) {
  return std::string("  (if the file was restored on purpose: ") + TOOL_NAME + " --accept " + path +
         ")\n";
}

// What the refresh must say on standard error when it ends as `end`.
std::string expected_err(End end, const std::string& f, const std::string& content,
                         const Shape& shape) {
  const bool one = record_window_count(shape.size, W) == 1;
  const std::string range = window_range(shape.window, shape.size);
  const std::string from = std::to_string(shape.window * W);
  const std::string misread = flipped(content, shape.misread_at);
  const std::string note =
      "note: " + f + " read differently once in bytes " + range + "; read again, they agree with ";
  // The verification's report: what was written, what was read back.
  auto changed = [&](const std::string& before, const std::string& after) {
    if (one) {
      return P + f + " CONTENT CHANGED during refresh!\n  sha256 before: " + digest_of(before) +
             "\n  sha256 after:  " + digest_of(after) + "\n";
    }
    return P + f + " CONTENT CHANGED during refresh!\n  bytes " + range +
           " read back differently\n";
  };
  switch (end) {
    case End::NOTE_READ:
    case End::WRITTEN_NOTE:
      return note + "an earlier read\n";
    case End::NOTE_RECORD:
      return note + "the record\n";
    case End::UNSTABLE:
      return P + f + " read differently each time in bytes " + range +
             " (the disk may be failing); not rewritten from byte " + from + " on\n";
    case End::DIFFERS:
      if (one) return silent_change(f, digest_of(content), digest_of(misread)) + accept_hint(f);
      return P + f + " changed since its refresh of " + DATE +
             " without being modified; not rewritten from byte " + from + " on\n  bytes " + range +
             " differ from the record\n" + accept_hint(f);
    case End::SWEEP_DIFFERS:
      return silent_change(f, digest_of(content), digest_of(misread)) + accept_hint(f);
    case End::CHANGED:
      return changed(content, misread);
    case End::WRITTEN_CHANGED:
      return changed(misread, content);
    case End::WRITTEN_NOTE_CHANGED:
      return note + "an earlier read\n" + changed(misread, content);
    default:
      return "";
  }
}

// The record a file holds never has a digest the file does not have.
void expect_true_record(const std::string& f, const std::string& bytes) {
  RefreshRecord record;
  if (!record_of(f, &record)) return;
  EXPECT_EQ(record.sha256, digest_of(bytes));
  if (!record.windows.empty()) {
    EXPECT_EQ(record.windows, window_digests_of(bytes, record.window_bytes));
  }
}

// The check afterwards agrees with the file's record, or says it has none.
void expect_check_agrees(const std::string& f, const std::string& bytes) {
  RefreshRecord record;
  const bool recorded = record_of(f, &record);
  RunOptions options;
  options.small_windows = true;
  const RunResult r = run_tool({"--check", f}, options);
  std::string said = f + ": " + std::to_string(bytes.size()) + " bytes, sha256 " + digest_of(bytes);
  if (recorded) {
    char date[RECORD_DATE_SIZE];
    record_date(record.refreshed, date);
    said += ", matches its record of " + std::string(date) + "\n";
  } else {
    said += ", no record\n";
  }
  EXPECT_EQ(r.out, said);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

void plant_for(Proof proof, const std::string& f, const std::string& content) {
  switch (proof) {
    case Proof::WINDOW_RECORD:
    case Proof::READ_ONCE_RECORD:
      plant_record_of(f, content, PlantedRecord::WINDOW_DIGESTS, REFRESHED, W);
      break;
    case Proof::OTHER_WINDOW_RECORD:
      plant_record_of(f, content, PlantedRecord::WINDOW_DIGESTS, REFRESHED, W / 2);
      break;
    case Proof::WHOLE_RECORD:
      plant_record_of(f, content, PlantedRecord::WHOLE_DIGEST, REFRESHED);
      break;
    case Proof::TEXT_RECORD:
      plant_record_of(f, content, PlantedRecord::TEXT, REFRESHED);
      break;
    default:
      break;
  }
}

End end_for(const Pattern& pattern, Proof proof) {
  if (proof == Proof::FIRST_REFRESH) return pattern.twice;
  if (proof == Proof::READ_ONCE) return pattern.once;
  return pattern.record;
}

// One case of the table: the refresh, then everything it must have left.
void run_case(const std::string& f, const Shape& shape, const ProofKind& kind,
              const Pattern& pattern, uint64_t seed) {
  const std::string content = make_file(f, shape, seed);
  plant_for(kind.proof, f, content);
  const bool several = record_window_count(shape.size, W) > 1;
  // A record without digests of this build's windows is proven by a first
  // sweep; a file of one window has its whole digest as its window's.
  const bool sweeps =
      several && (kind.proof == Proof::WHOLE_RECORD || kind.proof == Proof::TEXT_RECORD ||
                  kind.proof == Proof::OTHER_WINDOW_RECORD);
  End end = end_for(pattern, kind.proof);
  // Only a first sweep meets a misread of the sweep; a proof against a
  // record without one does not.
  const bool needs_sweep = std::any_of(pattern.misreads.begin(), pattern.misreads.end(),
                                       [](const Misread& m) { return m.read == Read::SWEEP; });
  if (needs_sweep && !sweeps) end = End::NOT_MET;
  if (end == End::NOT_MET) return;

  const Plan plan{sweeps, kind.proof == Proof::FIRST_REFRESH ? 2u : 1u,
                  pieces_of(runs_of(f), shape.size, shape.misread_at), shape.window};
  std::string rules;
  std::vector<std::pair<uint64_t, uint64_t>> calls;  // read call, byte
  for (const Misread& m : pattern.misreads) {
    const uint64_t call = read_call(plan, m.read);
    const uint64_t at = m.other ? other_byte(shape.misread_at) : shape.misread_at;
    calls.push_back({call, at});
    rules += (rules.empty() ? "" : ",") + std::string("read:") + std::to_string(call) +
             (m.onward ? "+" : "") + ":flip=" + std::to_string(at);
  }
  SCOPED_TRACE(rules);
  const std::string attr_before = attr_of(f, RECORD_ATTR_NAME);
  const struct stat before = lstat_of(f);
  const std::string log = f + ".log";
  RunOptions options = shim_options(f, rules, log);
  options.small_windows = true;
  std::vector<std::string> args;
  if (kind.proof == Proof::READ_ONCE || kind.proof == Proof::READ_ONCE_RECORD)
    args.push_back("--read-once");
  args.push_back(f);
  const RunResult r = run_tool(args, options);

  // The misreads went where they were meant to.
  const std::vector<Span> reads = reads_in(log);
  for (const auto& [call, at] : calls) {
    ASSERT_LE(call, reads.size()) << "read " << call;
    EXPECT_TRUE(reads[call - 1].start <= at && at < reads[call - 1].end) << "read " << call;
  }
  const std::string left = misread_written(end) ? flipped(content, shape.misread_at) : content;
  const bool ok = verified(end);
  EXPECT_EQ(r.err, expected_err(end, f, content, shape));
  EXPECT_EQ(r.status, ok ? 0 : 2);
  EXPECT_EQ(r.out, ok ? success_line(f, shape.size, 1, digest_of(left)) : "");
  EXPECT_EQ(read_file(f), left);
  const struct stat after = lstat_of(f);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Nothing of a refused window or after it is written; nothing at all
  // before the sweep's verdict.
  const uint64_t written_below = end == End::SWEEP_DIFFERS ? 0 : shape.window * W;
  if (end == End::UNSTABLE || end == End::DIFFERS || end == End::SWEEP_DIFFERS) {
    for (const Span& w : writes_in(log))
      EXPECT_LE(w.end, written_below) << "wrote " << w.start << "-" << w.end;
  }
  if (ok) {
    // The new record: binary, with each window's digest of what the file holds.
    RefreshRecord record;
    ASSERT_TRUE(record_of(f, &record));
    EXPECT_EQ(record.version, 2);
    EXPECT_EQ(record.size, static_cast<int64_t>(shape.size));
    EXPECT_EQ(record.mtime_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(record.mtime_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(record.windows, several ? window_digests_of(left, W) : std::vector<WindowDigest>{});
    if (several) {
      EXPECT_EQ(record.window_bytes, W);
    }
  } else {
    EXPECT_EQ(attr_of(f, RECORD_ATTR_NAME), attr_before);
  }
  expect_true_record(f, left);
  expect_check_agrees(f, left);
}

void run_table(const LoopImage& fs, uint64_t seed) {
  int n = 0;
  for (const Shape& shape : shapes()) {
    for (const ProofKind& kind : PROOFS) {
      for (const Pattern& pattern : patterns()) {
        SCOPED_TRACE(std::string(shape.name) + ", " + kind.name + ", " + pattern.name);
        const std::string f = fs / ("f" + std::to_string(n++));
        run_case(f, shape, kind, pattern, seed + static_cast<uint64_t>(n));
        unlink(f.c_str());
        unlink((f + ".log").c_str());
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// The file systems the table runs on, each mounted once for a test.
void on_each_file_system(const std::function<void(const LoopImage&, bool xfs)>& run) {
  {
    SCOPED_TRACE("ext4");
    LoopExt4 fs(64);
    if (!fs.ok()) GTEST_SKIP() << fs.why();
    run(fs, false);
  }
  SCOPED_TRACE("xfs");
  LoopXfs fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  run(fs, true);
}

TEST(Proof, EveryMisreadOnExt4) {
  const uint64_t seed = test_seed("Proof.EveryMisreadOnExt4");
  LoopExt4 fs(64);
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  run_table(fs, seed);
}

TEST(Proof, EveryMisreadOnXfs) {
  const uint64_t seed = test_seed("Proof.EveryMisreadOnXfs");
  LoopXfs fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  run_table(fs, seed);
}

}  // namespace
}  // namespace dunor::test

namespace dunor::test {
namespace {

// A hole punched into [offset, offset + count) of the file, the access and
// modification times put back.
void punch_in_place(const std::string& path, uint64_t offset, uint64_t count) {
  const struct stat st = lstat_of(path);
  FdGuard fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(offset), static_cast<off_t>(count)),
            0);
  ASSERT_EQ(fsync(fd.get()), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(futimens(fd.get(), times), 0);
}

// Bytes changed in place with the times put back, as a failing disk does
// it, in a file of three windows with a record: refused with nothing of
// the first window that differs or after it written; a record with each
// window's digest names the windows that differ, and so does the check; one
// with the whole digest only is refused by its first sweep before any write.
TEST(Proof, SilentChangeIsNamedAndNotWritten) {
  const uint64_t seed = test_seed("Proof.SilentChangeIsNamedAndNotWritten");
  const uint64_t size = 2 * W + 5000;
  struct Case {
    const char* name;
    std::vector<uint64_t> damaged;  // one byte inverted at each
    bool punched;                   // window 2 made a hole instead
    PlantedRecord form;
    uint64_t refused_from;
    std::vector<std::string> ranges;  // "A-B" for each run of windows that differ
  };
  const Case cases[] = {
      {"window 2 of 3", {W + 100}, false, PlantedRecord::WINDOW_DIGESTS, W, {"16384-32767"}},
      {"window 2 of 3 a hole", {}, true, PlantedRecord::WINDOW_DIGESTS, W, {"16384-32767"}},
      {"windows 1 and 3 of 3",
       {100, 2 * W + 4999},
       false,
       PlantedRecord::WINDOW_DIGESTS,
       0,
       {"0-16383", "32768-37767"}},
      {"windows 2 and 3 of 3",
       {W + 1, 2 * W},
       false,
       PlantedRecord::WINDOW_DIGESTS,
       W,
       {"16384-37767"}},
      {"window 2 of 3, the whole digest only",
       {W + 100},
       false,
       PlantedRecord::WHOLE_DIGEST,
       0,
       {}},
      {"window 2 of 3, an old text record", {W + 100}, false, PlantedRecord::TEXT, 0, {}},
  };
  on_each_file_system([&](const LoopImage& fs, bool) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string f = fs / ("silent" + std::to_string(n++));
      const std::string good = make_file(f, three_windows(), seed + static_cast<uint64_t>(n));
      ASSERT_EQ(good.size(), size);
      plant_record_of(f, good, c.form, REFRESHED, W);
      std::string damaged = good;
      for (uint64_t at : c.damaged) {
        damage_in_place(f, static_cast<off_t>(at));
        damaged = flipped(damaged, at);
      }
      if (c.punched) {
        punch_in_place(f, W, W);
        damaged.replace(W, W, std::string(W, '\0'));
      }
      ASSERT_EQ(read_file(f), damaged);
      const FileState before = state_of(f);
      const std::string log = f + ".log";
      RunOptions options = shim_options(f, "", log);
      options.small_windows = true;

      RunResult r = run_tool({f}, options);
      std::string err = silent_change(f, digest_of(good), digest_of(damaged));
      if (!c.ranges.empty()) {
        err = P + f + " changed since its refresh of " + DATE +
              " without being modified; not rewritten from byte " + std::to_string(c.refused_from) +
              " on\n  bytes " + window_range(c.refused_from / W, size) +
              " differ from the record\n";
      }
      err += accept_hint(f);
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 2);
      for (const Span& w : writes_in(log))
        EXPECT_LE(w.end, c.refused_from) << "wrote " << w.start << "-" << w.end;
      const FileState after = state_of(f);
      EXPECT_EQ(after.bytes, damaged);
      EXPECT_EQ(after.attrs, before.attrs);
      EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec);
      EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);

      // The check names the same windows, and changes nothing.
      options = RunOptions{};
      options.small_windows = true;
      const FileState checked_before = state_of(f);
      r = run_tool({"--check", f}, options);
      err = silent_change(f, digest_of(good), digest_of(damaged));
      for (const std::string& range : c.ranges)
        err += "  bytes " + range + " differ from the record\n";
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 2);
      expect_same_state(checked_before, state_of(f));
    }
  });
}

// The verification names each run of windows that read back otherwise,
// windows that touch merged into one range.
TEST(Proof, VerificationNamesEachRangeReadBackOtherwise) {
  const uint64_t seed = test_seed("Proof.VerificationNamesEachRangeReadBackOtherwise");
  const Shape& shape = three_windows();
  struct Case {
    const char* name;
    std::vector<uint64_t> misread;  // a byte misread in the verification
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"windows 1 and 2", {100, W + 100}, {"0-32767"}},
      {"windows 1 and 3", {100, 2 * W + 4999}, {"0-16383", "32768-37767"}},
      {"every window", {0, W, 2 * W}, {"0-37767"}},
  };
  on_each_file_system([&](const LoopImage& fs, bool) {
    int n = 0;
    for (const Proof proof : {Proof::FIRST_REFRESH, Proof::WINDOW_RECORD}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = fs / ("verified" + std::to_string(n++));
        const std::string content = make_file(f, shape, seed + static_cast<uint64_t>(n));
        plant_for(proof, f, content);
        const std::string attr_before = attr_of(f, RECORD_ATTR_NAME);
        std::string rules;
        for (uint64_t at : c.misread) {
          const Plan plan{false, proof == Proof::FIRST_REFRESH ? 2u : 1u,
                          pieces_of(runs_of(f), shape.size, at), at / W};
          rules += (rules.empty() ? "read:" : ",read:") +
                   std::to_string(read_call(plan, Read::VERIFY)) + ":flip=" + std::to_string(at);
        }
        SCOPED_TRACE(rules);
        RunOptions options = shim_options(f, rules);
        options.small_windows = true;
        const RunResult r = run_tool({f}, options);
        std::string err = P + f + " CONTENT CHANGED during refresh!\n";
        for (const std::string& range : c.ranges)
          err += "  bytes " + range + " read back differently\n";
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(f), content);
        EXPECT_EQ(attr_of(f, RECORD_ATTR_NAME), attr_before);
        expect_check_agrees(f, content);
      }
    }
  });
}

// A file of more windows than the attribute has room for: its record holds
// the whole digest only, and the next refresh proves it by a first sweep;
// one within the room keeps each window's digest (xfs has room for 90 of
// them; ext4 on a small image, of 1 KiB blocks, for fewer). Either way a
// misread in a window's first read is read again and matched.
TEST(Proof, ManyWindowsAndTheRoomOfTheAttribute) {
  const uint64_t seed = test_seed("Proof.ManyWindowsAndTheRoomOfTheAttribute");
  on_each_file_system([&](const LoopImage& fs, bool xfs) {
    for (const uint64_t windows : {uint64_t{90}, uint64_t{100}}) {
      SCOPED_TRACE(std::to_string(windows) + " windows");
      const uint64_t size = windows * W - 10;
      const Shape shape{"many", size, {{0, size}}, 50, 50 * W + 7000};
      const std::string f = fs / ("many" + std::to_string(windows));
      const std::string content = make_file(f, shape, seed + windows);
      RunOptions options;
      options.small_windows = true;
      RunResult r = run_tool({f}, options);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, success_line(f, size, 1, digest_of(content)));
      RefreshRecord record;
      ASSERT_TRUE(record_of(f, &record));
      const bool kept = !record.windows.empty();
      if (windows == 100 || (windows == 90 && xfs)) {
        EXPECT_EQ(kept, windows == 90);
      }
      EXPECT_LE(attr_of(f, RECORD_ATTR_NAME).size(), RECORD_BINARY_WINDOWS_MAX);
      EXPECT_EQ(record.sha256, digest_of(content));
      EXPECT_EQ(record.windows, kept ? window_digests_of(content, W) : std::vector<WindowDigest>{});

      const Plan plan{!kept, 1, pieces_of(runs_of(f), size, shape.misread_at), shape.window};
      const std::string rules = "read:" + std::to_string(read_call(plan, Read::FIRST)) +
                                ":flip=" + std::to_string(shape.misread_at);
      SCOPED_TRACE(rules);
      options = shim_options(f, rules);
      options.small_windows = true;
      r = run_tool({f}, options);
      EXPECT_EQ(r.err, expected_err(End::NOTE_RECORD, f, content, shape));
      EXPECT_EQ(r.out, success_line(f, size, 1, digest_of(content)));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(f), content);
      expect_true_record(f, content);
      expect_check_agrees(f, content);
      unlink(f.c_str());
    }
  });
}

// In a walk, a file whose reads keep disagreeing, or that changed without
// being written, counts as failed, and the walk goes on to the others; a
// misread that a further read settled fails nothing.
TEST(Proof, AWalkGoesOnPastAFileItCannotProve) {
  const uint64_t seed = test_seed("Proof.AWalkGoesOnPastAFileItCannotProve");
  const Shape& shape = three_windows();
  struct Case {
    const char* name;
    Proof proof;
    std::vector<Misread> misreads;
    bool damaged;  // byte W + 100 of b changed in place, the times put back
    End end;
  };
  const Case cases[] = {
      {"settled", Proof::FIRST_REFRESH, {{Read::FIRST}}, false, End::NOTE_READ},
      {"unstable",
       Proof::FIRST_REFRESH,
       {{Read::FIRST}, {Read::THIRD, true}},
       false,
       End::UNSTABLE},
      {"changed silently", Proof::WINDOW_RECORD, {}, true, End::DIFFERS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    std::vector<std::string> contents;
    for (const char* name : {"a", "b", "c"}) {
      const std::string f = tree + "/" + name;
      contents.push_back(make_file(f, shape, seed + contents.size()));
      plant_for(c.proof, f, contents.back());
    }
    const std::string b = tree + "/b";
    if (c.damaged) {
      damage_in_place(b, static_cast<off_t>(W + 100));
      contents[1] = flipped(contents[1], W + 100);
    }
    const Plan plan{false, c.proof == Proof::FIRST_REFRESH ? 2u : 1u,
                    pieces_of(runs_of(b), shape.size, shape.misread_at), shape.window};
    std::string rules;
    for (const Misread& m : c.misreads) {
      rules += (rules.empty() ? "read:" : ",read:") + std::to_string(read_call(plan, m.read)) +
               ":flip=" + std::to_string(m.other ? other_byte(shape.misread_at) : shape.misread_at);
    }
    RunOptions options = shim_options(b, rules);
    options.small_windows = true;
    const RunResult r = run_tool({tree}, options);
    const bool failed = !verified(c.end);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {"refreshing directory " + tree + ":"};
    for (size_t i = 0; i < 3; ++i) {
      if (i == 1 && failed) continue;
      std::string line = success_line(tree + "/" + "abc"[i], shape.size, 1, digest_of(contents[i]));
      line.pop_back();
      expected.push_back(line);
    }
    expected.push_back(std::string("summary: ") + (failed ? "2" : "3") +
                       " files refreshed (1 pass each), 0 skipped, " + (failed ? "1" : "0") +
                       " failed");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    std::string err = expected_err(c.end, b, contents[1], shape);
    if (c.damaged) {
      err = P + b + " changed since its refresh of " + DATE +
            " without being modified; not rewritten from byte " + std::to_string(W) +
            " on\n  bytes " + window_range(1, shape.size) + " differ from the record\n" +
            accept_hint(b);
    }
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, failed ? 2 : 0);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(read_file(tree + "/" + "abc"[i]), contents[i]);
  }
}

// Each window a further read settled has a note of its own, and the
// windows between them none.
TEST(Proof, EachSettledWindowHasItsNote) {
  const uint64_t seed = test_seed("Proof.EachSettledWindowHasItsNote");
  TempDir dir;
  const std::string f = dir / "f";
  const Shape& shape = three_windows();
  const std::string content = make_file(f, shape, seed);
  // Pieces of 4 KiB: window 1 is read in calls 1-4, a second time in 5-8;
  // misread in its first, it is read a third (9-12) and a fourth (13-16)
  // time. Window 2 takes 17-24; window 3 is read in 25-26.
  RunOptions options =
      shim_options(f, "read:1:flip=100,read:25:flip=" + std::to_string(2 * W + 100));
  options.small_windows = true;
  const RunResult r = run_tool({f}, options);
  const std::string note = "note: " + f + " read differently once in bytes ";
  const std::string agree = "; read again, they agree with an earlier read\n";
  EXPECT_EQ(r.err, note + "0-16383" + agree + note + "32768-37767" + agree);
  EXPECT_EQ(r.out, success_line(f, shape.size, 1, digest_of(content)));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(f), content);
  expect_true_record(f, content);
  expect_check_agrees(f, content);
}

}  // namespace
}  // namespace dunor::test
