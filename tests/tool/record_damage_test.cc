// Records that are not records, and records that cannot be had, as a user
// meets them on real file systems: values of user.dunor.refresh damaged in
// every way the medium can damage them (planted with setfattr on loop-mounted
// ext4 and xfs images, built here byte by byte from the record's layout)
// under a refresh and under --check; a walk's summary on an ext4 image whose
// attribute room has run out (a real ENOSPC); the --accept line and the
// refusal of a silently changed file. Each case checks the exact output, the
// status, and the file's bytes, times and attributes after.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "record.h"
#include "refresh.h"
#include "support/guard.h"
#include "support/sha256.h"
#include "tool/record_helpers.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";
const std::string ATTR = "user.dunor.refresh";
constexpr int64_t REFRESHED = 1798213781;
const std::string DATE = "2026-12-25 15:49:41 UTC";
// The window sizes of the tool and of its small-window build, as powers of two.
constexpr unsigned TOOL_WINDOW_LOG2 = 25;
constexpr unsigned SMALL_WINDOW_LOG2 = 14;
static_assert(SMALL_WINDOW_BYTES == size_t{1} << SMALL_WINDOW_LOG2);

std::string digest_of(const std::string& bytes) {
  char hex[SHA256_HEX_SIZE];
  sha256_hex(bytes.data(), bytes.size(), hex);
  return hex;
}

std::string raw_digest_of(const std::string& bytes) {
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_digest(bytes.data(), bytes.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// The record's value written out from its documented layout, apart from
// the tool's own encoder.

// CRC-16/IBM-3740: polynomial 0x1021, initial value 0xffff, bit by bit.
uint16_t crc16(const std::string& bytes) {
  uint16_t crc = 0xffff;
  for (unsigned char byte : bytes) {
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::string with_crc(std::string body) {
  const uint16_t crc = crc16(body);
  body.push_back(static_cast<char>(crc & 0xff));
  body.push_back(static_cast<char>(crc >> 8));
  return body;
}

std::string leb128(uint64_t n) {
  std::string out;
  do {
    const unsigned char low = n & 0x7f;
    n >>= 7;
    out.push_back(static_cast<char>(n ? low | 0x80 : low));
  } while (n);
  return out;
}

uint64_t zigzag(int64_t n) {
  return n >= 0 ? static_cast<uint64_t>(n) * 2 : static_cast<uint64_t>(-(n + 1)) * 2 + 1;
}

// A window's digest: the SHA-256 of the digests of its 32nds.
std::string window_digest(const std::string& window, size_t window_bytes) {
  const size_t block = window_bytes / 32;
  std::string list;
  for (size_t at = 0; at < window.size(); at += block)
    list += raw_digest_of(window.substr(at, block));
  return raw_digest_of(list);
}

struct Fields {
  unsigned window_log2;  // the windows whose digests it holds
  std::string digest;    // 32 bytes
  uint64_t size;
  int64_t mtime_sec;
  uint32_t mtime_nsec;
  int64_t refreshed;
  std::vector<std::string> windows;  // 32 bytes each; none for one window
};

// The fields of a record of `path` holding `content` as a verified refresh
// at `refreshed` would store them, with windows of 2^window_log2 bytes.
Fields fields_of(const std::string& path, const std::string& content, unsigned window_log2,
                 int64_t refreshed = REFRESHED) {
  const struct stat st = lstat_of(path);
  Fields f{window_log2,
           raw_digest_of(content),
           static_cast<uint64_t>(st.st_size),
           st.st_mtim.tv_sec,
           static_cast<uint32_t>(st.st_mtim.tv_nsec),
           refreshed,
           {}};
  const size_t w = size_t{1} << window_log2;
  if (content.size() > w) {
    for (size_t at = 0; at < content.size(); at += w)
      f.windows.push_back(window_digest(content.substr(at, w), w));
  }
  return f;
}

// The value before its checksum; `size_field` in place of the size's
// shortest form when not empty.
std::string body_of(const Fields& f, const std::string& size_field = "") {
  std::string v = "DR";
  v.push_back(2);
  v.push_back(static_cast<char>(f.window_log2));
  v += f.digest;
  v += size_field.empty() ? leb128(f.size) : size_field;
  v += leb128(zigzag(f.mtime_sec));
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<char>(f.mtime_nsec >> (8 * i)));
  v += leb128(zigzag(f.refreshed));
  for (const std::string& w : f.windows) v += w;
  return v;
}

std::string value_of(const Fields& f) {
  return with_crc(body_of(f));
}

std::string text_record(const std::string& path, const std::string& content) {
  const struct stat st = lstat_of(path);
  char text[256];
  snprintf(text, sizeof text, "dunor-refresh-1 sha256=%s size=%lld mtime=%lld.%09ld refreshed=%lld",
           digest_of(content).c_str(), static_cast<long long>(st.st_size),
           static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
           static_cast<long long>(REFRESHED));
  return text;
}

// Damage as a failing disk does it: one byte inverted in place, the times
// put back.
void damage_in_place(const std::string& path, off_t offset) {
  const struct stat st = lstat_of(path);
  FdGuard fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  char byte;
  ASSERT_EQ(pread(fd.get(), &byte, 1, offset), 1);
  byte = static_cast<char>(~byte);
  ASSERT_EQ(pwrite(fd.get(), &byte, 1, offset), 1);
  ASSERT_EQ(fsync(fd.get()), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(futimens(fd.get(), times), 0);
}

std::string damaged_note(const std::string& path, size_t length) {
  return "note: " + path + " has a damaged refresh record (" + std::to_string(length) +
         (length == 1 ? " byte that is" : " bytes that are") +
         " not a record); it is proven as a file without one and its record replaced\n";
}

std::string damaged_report(const std::string& path, size_t length) {
  return P + path + " has a damaged refresh record (" + std::to_string(length) +
         (length == 1 ? " byte that is" : " bytes that are") + " not a record)\n";
}

std::string accept_hint(const std::string& path) {
  return std::string("  (if the file was restored on purpose: ") + TOOL_NAME + " --accept " + path +
         ")\n";
}

std::string without_newline(std::string line) {
  line.pop_back();
  return line;
}

// The reads of the file before its first write, from the shim's trace.
size_t reads_before_first_write(const std::string& log) {
  std::istringstream in(read_file(log));
  size_t reads = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("write ", 0) == 0 || line.rfind("pwrite ", 0) == 0) break;
    if (line.rfind("read ", 0) == 0 || line.rfind("pread ", 0) == 0) ++reads;
  }
  return reads;
}

// One damaged form: its value made from the record the file would have.
struct DamagedForm {
  const char* name;
  bool several_windows;  // a file of several windows of the small-window build
  std::function<std::string(const std::string& path, const std::string& content)> value;
};

std::vector<DamagedForm> damaged_forms() {
  auto binary = [](unsigned log2) {
    return [log2](const std::string& path, const std::string& content) {
      return value_of(fields_of(path, content, log2));
    };
  };
  const auto one = binary(TOOL_WINDOW_LOG2);
  const auto several = binary(SMALL_WINDOW_LOG2);
  return {
      {"garbage bytes", false,
       [](const std::string&, const std::string&) { return std::string("\x01\x7f not a record"); }},
      {"a single byte", false, [](const std::string&, const std::string&) { return "D"; }},
      {"an empty value", false, [](const std::string&, const std::string&) { return ""; }},
      {"a binary record cut short", false,
       [one](const std::string& p, const std::string& c) {
         const std::string v = one(p, c);
         return v.substr(0, v.size() - 7);
       }},
      {"a byte of the digest flipped (bad checksum)", false,
       [one](const std::string& p, const std::string& c) {
         std::string v = one(p, c);
         v[10] = static_cast<char>(v[10] ^ 0x04);
         return v;
       }},
      {"a wrong magic", false,
       [](const std::string& p, const std::string& c) {
         std::string body = body_of(fields_of(p, c, TOOL_WINDOW_LOG2));
         body[1] = 'S';
         return with_crc(body);
       }},
      {"version 3", false,
       [](const std::string& p, const std::string& c) {
         std::string body = body_of(fields_of(p, c, TOOL_WINDOW_LOG2));
         body[2] = 3;
         return with_crc(body);
       }},
      {"a text record with a wrong version word", false,
       [](const std::string& p, const std::string& c) {
         std::string text = text_record(p, c);
         text.replace(0, strlen("dunor-refresh-1"), "dunor-refresh-7");
         return text;
       }},
      {"a text record cut short", false,
       [](const std::string& p, const std::string& c) {
         // Within its digest: a text record cut after a digit of its last
         // number would still be one.
         return text_record(p, c).substr(0, 80);
       }},
      {"an over-long value", false,
       [one](const std::string& p, const std::string& c) {
         return one(p, c) + std::string(3500, 'x');
       }},
      {"window digests one short", true,
       [](const std::string& p, const std::string& c) {
         Fields f = fields_of(p, c, SMALL_WINDOW_LOG2);
         f.windows.pop_back();
         return value_of(f);
       }},
      {"the right checksum, a size not in its shortest form", true,
       [](const std::string& p, const std::string& c) {
         const Fields f = fields_of(p, c, SMALL_WINDOW_LOG2);
         std::string size = leb128(f.size);
         size.back() = static_cast<char>(size.back() | 0x80);
         size.push_back(0);
         return with_crc(body_of(f, size));
       }},
      // Not damaged: the form the tool writes, built the same way, as the
      // control that the forms above differ from a record in one way only.
      {"", false, one},
      {"", true, several},
  };
}

// The file a form is planted on: one window of the tool, or four and a bit
// of the small-window build.
std::string content_for(const DamagedForm& form, uint64_t seed) {
  const size_t size = form.several_windows ? 4 * SMALL_WINDOW_BYTES + 321 : 5000;
  return random_bytes(size, seed + size);
}

// Every damaged form under --check (the report, status 2, the file left
// exactly as it was) and then under a refresh (the note, the file proven by
// a second read of each window, refreshed, its record replaced by one that
// the tool decodes and that holds the file as it is, byte for byte the value
// of the layout). The controls are checked and refreshed as records.
void damaged_forms_on(const LoopImage& fs, uint64_t seed) {
  for (const DamagedForm& form : damaged_forms()) {
    const bool control = form.name[0] == '\0';
    SCOPED_TRACE(control ? (form.several_windows ? "control, several windows" : "control")
                         : form.name);
    const std::string f = fs / "file";
    const std::string content = content_for(form, seed);
    write_file(f, content);
    set_old_times(f);
    const std::string value = form.value(f, content);
    plant_attr(f, ATTR, value);
    ASSERT_EQ(attr_of(f, ATTR), value);
    RunOptions small;
    small.small_windows = form.several_windows;

    const FileState before = state_of(f);
    RunResult r = run_tool({"--check", f}, small);
    if (control) {
      EXPECT_EQ(r.out, f + ": " + std::to_string(content.size()) + " bytes, sha256 " +
                           digest_of(content) + ", matches its record of " + DATE + "\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, damaged_report(f, value.size()));
      EXPECT_EQ(r.status, 2);
    }
    expect_same_state(before, state_of(f));

    const std::string log = fs / "log";
    RunOptions traced = shim_options(f, "", log);
    traced.small_windows = form.several_windows;
    r = run_tool({f}, traced);
    EXPECT_EQ(r.out, success_line(f, content.size(), 1, digest_of(content)));
    EXPECT_EQ(r.err, control ? "" : damaged_note(f, value.size()));
    EXPECT_EQ(r.status, 0);
    // The first window: read once against a record, twice without one.
    const size_t window = form.several_windows ? SMALL_WINDOW_BYTES : content.size();
    const size_t piece = form.several_windows ? SMALL_PIECE_BYTES : REFRESH_PIECE_BYTES;
    const size_t pieces = (std::min(window, content.size()) + piece - 1) / piece;
    EXPECT_EQ(reads_before_first_write(log), (control ? 1 : 2) * pieces) << read_file(log);
    const FileState after = state_of(f);
    EXPECT_EQ(after.bytes, content);
    EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec);
    EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
    EXPECT_EQ(after.st.st_atim.tv_sec, before.st.st_atim.tv_sec);

    const std::string stored = attr_of(f, ATTR);
    RefreshRecord back{};
    ASSERT_EQ(record_decode(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), &back),
              0);
    EXPECT_EQ(std::string(back.sha256), digest_of(content));
    EXPECT_EQ(back.size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(back.mtime_sec, after.st.st_mtim.tv_sec);
    EXPECT_EQ(back.mtime_nsec, after.st.st_mtim.tv_nsec);
    const unsigned log2 = form.several_windows ? SMALL_WINDOW_LOG2 : TOOL_WINDOW_LOG2;
    EXPECT_EQ(stored, value_of(fields_of(f, content, log2, back.refreshed)));
    if (!control) {
      EXPECT_NE(back.refreshed, REFRESHED);
    }

    // The record left is a record: the check matches it.
    r = run_tool({"--check", f}, small);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(unlink(f.c_str()), 0);
    ASSERT_EQ(unlink(log.c_str()), 0);
  }
}

class RecordDamage : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop mounts";
  }
};

TEST_F(RecordDamage, EveryDamagedFormOnExt4) {
  const uint64_t seed = test_seed("RecordDamage.EveryDamagedFormOnExt4");
  LoopExt4 fs(64, "-b 4096 -I 256");
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  damaged_forms_on(fs, seed);
}

TEST_F(RecordDamage, EveryDamagedFormOnXfs) {
  const uint64_t seed = test_seed("RecordDamage.EveryDamagedFormOnXfs");
  LoopXfs fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  damaged_forms_on(fs, seed);
}

// --read-once leaves the second read out for a damaged record too: the
// note, one read, the record replaced.
TEST_F(RecordDamage, ReadOnceReadsADamagedRecordsFileOnce) {
  LoopExt4 fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  const std::string f = fs / "f";
  const std::string content = random_bytes(3000, 11);
  write_file(f, content);
  set_old_times(f);
  plant_attr(f, ATTR, "garbage");
  const std::string log = fs / "log";
  const RunResult r = run_tool({"--read-once", f}, shim_options(f, "", log));
  EXPECT_EQ(r.out, success_line(f, content.size(), 1, digest_of(content)));
  EXPECT_EQ(r.err, damaged_note(f, 7));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(reads_before_first_write(log), 1u) << read_file(log);
  const std::string stored = attr_of(f, ATTR);
  RefreshRecord back{};
  ASSERT_EQ(record_decode(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), &back),
            0);
  EXPECT_EQ(stored, value_of(fields_of(f, content, TOOL_WINDOW_LOG2, back.refreshed)));
}

// A walk meets a damaged record as a single file does: the check counts it
// failed (status 2, the report alone, nothing written), the refresh notes it
// and counts it refreshed, with its record replaced: nothing is left
// without a record.
TEST_F(RecordDamage, AWalkOverADamagedRecord) {
  LoopExt4 fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  const std::string tree = fs / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  const std::string good = tree + "/good", bad = tree + "/bad";
  write_file(good, "good content");
  write_file(bad, "bad record");
  set_old_times(good);
  set_old_times(bad);
  plant_attr(good, ATTR, value_of(fields_of(good, "good content", TOOL_WINDOW_LOG2)));
  std::string cut = value_of(fields_of(bad, "bad record", TOOL_WINDOW_LOG2));
  cut.pop_back();
  plant_attr(bad, ATTR, cut);
  const FileState good_before = state_of(good), bad_before = state_of(bad);

  RunResult r = run_tool({"--check", tree});
  std::vector<std::string> expected = {
      "checking directory " + tree + ":",
      good + ": 12 bytes, sha256 " + digest_of("good content") + ", matches its record of " + DATE,
      "summary: 1 file checked, 0 skipped, 1 failed",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_bare_lines(r.out), expected);
  EXPECT_EQ(r.err, damaged_report(bad, cut.size()));
  EXPECT_EQ(r.status, 2);
  expect_same_state(good_before, state_of(good));
  expect_same_state(bad_before, state_of(bad));

  r = run_tool({tree});
  expected = {
      "refreshing directory " + tree + ":",
      without_newline(success_line(good, 12, 1, digest_of("good content"))),
      without_newline(success_line(bad, 10, 1, digest_of("bad record"))),
      "summary: 2 files refreshed (1 pass each), 0 skipped, 0 failed",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_bare_lines(r.out), expected);
  EXPECT_EQ(r.out.substr(r.out.rfind("summary:")),
            "summary: 2 files refreshed (1 pass each), 0 skipped, 0 failed\n");
  EXPECT_EQ(r.err, damaged_note(bad, cut.size()));
  EXPECT_EQ(r.status, 0);
  r = run_tool({"--check", tree});
  EXPECT_EQ(r.out.substr(r.out.rfind("summary:")),
            "summary: 2 files checked, 0 skipped, 0 failed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

std::string silent_change(const std::string& path, const std::string& recorded,
                          const std::string& now) {
  return P + path + " changed since its refresh of " + DATE +
         " without being modified; not rewritten\n  sha256 recorded: " + recorded +
         "\n  sha256 now:      " + now + "\n";
}

// The refusal of a file changed without being written names --accept as
// its last line; the check reports the same change without it (it changes
// nothing, and a monitor that runs it is not the one to override a record).
// A file of one window, one of several whose record holds their digests,
// and one whose record holds the whole digest only (read through first);
// alone and in a walk.
TEST_F(RecordDamage, TheRefusalOfASilentChangeNamesAccept) {
  const uint64_t seed = test_seed("RecordDamage.TheRefusalOfASilentChangeNamesAccept");
  LoopExt4 fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  enum class Kept { WINDOWS, WHOLE_ONLY };
  struct Case {
    const char* name;
    size_t size;
    bool small_windows;
    Kept kept;
    off_t damage_at;
    bool in_walk;
  };
  const size_t W = SMALL_WINDOW_BYTES;
  const Case cases[] = {
      {"one window", 5000, false, Kept::WINDOWS, 4000, false},
      {"several windows, the third damaged", 4 * W + 321, true, Kept::WINDOWS,
       static_cast<off_t>(2 * W + 5), false},
      {"several windows, the whole digest only", 4 * W + 321, true, Kept::WHOLE_ONLY,
       static_cast<off_t>(3 * W), false},
      {"one window in a walk", 700, false, Kept::WINDOWS, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fs / "dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string f = dir + "/f";
    const std::string good = random_bytes(c.size, seed + c.size);
    write_file(f, good);
    set_old_times(f);
    plant_attr(
        f, ATTR,
        c.kept == Kept::WINDOWS
            ? value_of(fields_of(f, good, c.small_windows ? SMALL_WINDOW_LOG2 : TOOL_WINDOW_LOG2))
            : text_record(f, good));
    damage_in_place(f, c.damage_at);
    const std::string damaged = read_file(f);
    const FileState before = state_of(f);
    RunOptions options;
    options.small_windows = c.small_windows;

    // What the check reports: the change, and the windows that differ
    // where the record has them.
    std::string report = silent_change(f, digest_of(good), digest_of(damaged));
    const bool windows = c.small_windows && c.kept == Kept::WINDOWS;
    const uint64_t first = static_cast<uint64_t>(c.damage_at) / W * W;
    const std::string range = std::to_string(first) + "-" + std::to_string(first + W - 1);
    if (windows) report += "  bytes " + range + " differ from the record\n";
    RunResult r = run_tool({"--check", c.in_walk ? dir : f}, options);
    EXPECT_EQ(r.err, report);
    EXPECT_EQ(r.status, 2);
    expect_same_state(before, state_of(f));

    // The refresh: its own report (a file of several windows proven window
    // by window says where it stopped), then the pointer to --accept.
    std::string refusal = report;
    if (windows) {
      refusal = P + f + " changed since its refresh of " + DATE +
                " without being modified; not rewritten from byte " + std::to_string(first) +
                " on\n  bytes " + range + " differ from the record\n";
    }
    refusal += accept_hint(f);
    r = run_tool({c.in_walk ? dir : f}, options);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.status, 2);
    if (c.in_walk) {
      EXPECT_EQ(r.out, "refreshing directory " + dir +
                           ":\nsummary: 0 files refreshed (1 pass each), 0 skipped, 1 failed\n");
    } else {
      EXPECT_EQ(r.out, "");
    }
    const FileState after = state_of(f);
    EXPECT_EQ(after.bytes, damaged);
    EXPECT_EQ(after.attrs, before.attrs);
    EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
    ASSERT_EQ(unlink(f.c_str()), 0);
    ASSERT_EQ(rmdir(dir.c_str()), 0);
  }
}

// The --accept line says that it replaced a record, and which digest it
// replaced, only when it overrode one that the file contradicted, and only
// when the new record was stored; otherwise it is the usual line.
TEST_F(RecordDamage, TheAcceptLineNamesTheRecordItReplaced) {
  const uint64_t seed = test_seed("RecordDamage.TheAcceptLineNamesTheRecordItReplaced");
  LoopExt4 fs;
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  enum class Setup { SILENT_CHANGE, MATCHES, MODIFIED, DAMAGED_RECORD, NONE };
  struct Case {
    const char* name;
    Setup setup;
    bool small_windows;
    const char* rules;  // for the fault shim
    // "{S}" the usual line without its newline, "{O}" the old digest
    const char* out;
    bool damaged_note;
    bool recorded;  // the file's record after is the one of its bytes now
  };
  const Case cases[] = {
      {"silently changed", Setup::SILENT_CHANGE, false, "",
       "{S}; record replaced (was sha256 {O})\n", false, true},
      {"silently changed, several windows", Setup::SILENT_CHANGE, true, "",
       "{S}; record replaced (was sha256 {O})\n", false, true},
      {"silently changed, the new record refused", Setup::SILENT_CHANGE, false,
       "fsetxattr:2:fail=ENOSPC", "{S} (no record: No space left on device)\n", false, false},
      {"matching its record", Setup::MATCHES, false, "", "{S}\n", false, true},
      {"modified since its record", Setup::MODIFIED, false, "", "{S}\n", false, true},
      {"a damaged record", Setup::DAMAGED_RECORD, false, "", "{S}\n", true, true},
      {"no record", Setup::NONE, true, "", "{S}\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = fs / "f";
    const size_t size = c.small_windows ? 3 * SMALL_WINDOW_BYTES + 17 : 4321;
    const unsigned log2 = c.small_windows ? SMALL_WINDOW_LOG2 : TOOL_WINDOW_LOG2;
    const std::string old = random_bytes(size, seed + size);
    write_file(f, old);
    set_old_times(f);
    const std::string planted = value_of(fields_of(f, old, log2));
    switch (c.setup) {
      case Setup::SILENT_CHANGE:
        plant_attr(f, ATTR, planted);
        damage_in_place(f, static_cast<off_t>(size - 3));
        break;
      case Setup::MATCHES:
        plant_attr(f, ATTR, planted);
        break;
      case Setup::MODIFIED: {
        plant_attr(f, ATTR, planted);
        const struct timespec times[2] = {{1000000000, 0}, {1200000000, 5}};
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        break;
      }
      case Setup::DAMAGED_RECORD:
        plant_attr(f, ATTR, planted.substr(0, 40));
        break;
      case Setup::NONE:
        break;
    }
    const std::string now = read_file(f);
    const std::string before_attr = attr_of(f, ATTR);
    RunOptions options = shim_options(f, c.rules);
    options.small_windows = c.small_windows;
    const RunResult r = run_tool({"--accept", f}, options);
    std::string out = c.out;
    out.replace(out.find("{S}"), 3, without_newline(success_line(f, size, 1, digest_of(now))));
    if (const size_t at = out.find("{O}"); at != std::string::npos)
      out.replace(at, 3, digest_of(old));
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, c.damaged_note ? damaged_note(f, 40) : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(f), now);
    const std::string stored = attr_of(f, ATTR);
    if (c.recorded) {
      RefreshRecord back{};
      ASSERT_EQ(
          record_decode(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), &back), 0);
      EXPECT_EQ(stored, value_of(fields_of(f, now, log2, back.refreshed)));
    } else {
      EXPECT_EQ(stored, before_attr);
    }
    ASSERT_EQ(unlink(f.c_str()), 0);
  }
}

// A walk's summary counts the files left without a record: on an ext4
// image whose every block is taken, a file whose inode has no room left for
// its record beside its other attributes gets "(no record: ...)" and is
// counted; one whose record fits in its inode is recorded. --no-record
// expects no records and counts none; once the disk has room again, the
// summary is the one it always was, byte for byte.
TEST_F(RecordDamage, TheSummaryCountsFilesLeftWithoutARecord) {
  // Inodes of 512 bytes hold the state a refresh keeps beside a 160-byte
  // attribute, but not a record as well.
  LoopExt4 fs(16, "-I 512");
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  const std::string tree = fs / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  const std::string a = tree + "/a", b = tree + "/b", c = tree + "/c";
  for (const std::string& f : {a, b, c}) {
    write_file(f, "content of " + f);
    set_old_times(f);
  }
  plant_attr(b, "user.other", std::string(160, 'b'));
  plant_attr(c, "user.other", std::string(160, 'c'));
  const std::string fill = fs / "fill";
  (void)shell("dd if=/dev/zero of='" + fill + "' bs=1k 2>/dev/null; sync");
  auto line = [](const std::string& f, const std::string& suffix) {
    return without_newline(
               success_line(f, ("content of " + f).size(), 1, digest_of("content of " + f))) +
           suffix;
  };
  const std::string full = " (no record: No space left on device)";

  RunResult r = run_tool({tree});
  std::vector<std::string> expected = {
      "refreshing directory " + tree + ":",
      line(a, ""),
      line(b, full),
      line(c, full),
      "summary: 3 files refreshed (1 pass each), 0 skipped, 0 failed, 2 without a record",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_bare_lines(r.out), expected);
  EXPECT_EQ(r.out.substr(r.out.rfind("summary:")),
            "summary: 3 files refreshed (1 pass each), 0 skipped, 0 failed, 2 without a record\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(attr_of(a, ATTR), "<none>");
  EXPECT_EQ(attr_of(b, ATTR), "<none>");
  EXPECT_EQ(attr_of(c, ATTR), "<none>");

  // A single file has no summary: its line says it.
  r = run_tool({b});
  EXPECT_EQ(r.out, line(b, full) + "\n");
  EXPECT_EQ(r.status, 0);

  r = run_tool({"--no-record", tree});
  EXPECT_EQ(r.out.substr(r.out.rfind("summary:")),
            "summary: 3 files refreshed (1 pass each), 0 skipped, 0 failed\n");
  EXPECT_EQ(r.status, 0);

  ASSERT_EQ(unlink(fill.c_str()), 0);
  ASSERT_TRUE(shell("sync"));
  r = run_tool({tree, "2"});
  expected = {
      "refreshing directory " + tree + ":",
      without_newline(success_line(a, ("content of " + a).size(), 2, digest_of("content of " + a))),
      without_newline(success_line(b, ("content of " + b).size(), 2, digest_of("content of " + b))),
      without_newline(success_line(c, ("content of " + c).size(), 2, digest_of("content of " + c))),
      "summary: 3 files refreshed (2 passes each), 0 skipped, 0 failed",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_bare_lines(r.out), expected);
  EXPECT_EQ(r.out.substr(r.out.rfind("summary:")),
            "summary: 3 files refreshed (2 passes each), 0 skipped, 0 failed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (const std::string& f : {a, b, c}) EXPECT_NE(attr_of(f, ATTR), "<none>") << f;
}

}  // namespace
}  // namespace dunor::test
