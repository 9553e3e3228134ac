#include "archive/scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "archive/checksum.h"
#include "archive/header.h"
#include "archive_test_helpers.h"
#include "support/support.h"

namespace dunor {
namespace {

std::string msg(const std::string& file, const std::string& text) {
  return "dunor: " + file + " " + text + "\n";
}
const char* const CORRUPT = "is truncated or has a corrupt entry header";
const char* const TRUNCATED = "is truncated";
const char* const TRAILING = "has trailing bytes after the end marker";
const char* const NOT_ARCHIVE = "is not an dunor archive (bad magic/version)";

void expect_empty(const EntryList& list) {
  EXPECT_EQ(list.entries, nullptr);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.capacity, 0u);
}

TEST(Scan, EmptyArchive) {
  TempDir dir;
  std::string file = dir.file("empty.dunor");
  write_file(file, archive_bytes({}, 0xCAFE));
  ScanOutcome s;
  scan(file, &s);
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.version, 5);
  EXPECT_EQ(s.param, 0xCAFEu);
  EXPECT_EQ(s.size, 18);
  EXPECT_EQ(s.end, 16);
  expect_empty(s.list);
}

TEST(Scan, OffsetsAndSpans) {
  TempDir dir;
  std::string file = dir.file("three.dunor");
  std::string p10 = "dir/sub/10", p100(100, 'c');
  EntryHeader a = sample_header("a", 0), b = sample_header(p10.c_str(), 5),
              c = sample_header(p100.c_str(), 7);
  b.flags |= ENTRY_FLAG_DIR;
  c.flags = 0xFF & ~ENTRY_FLAG_DIR;  // every other bit set: not a directory
  write_file(file, archive_bytes({entry_bytes(a), entry_bytes(b), entry_bytes(c)}, 9));
  ScanOutcome s;
  scan(file, &s);
  ASSERT_EQ(s.rc, 0) << s.err;
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.param, 9u);
  ASSERT_EQ(s.list.count, 3u);
  EXPECT_EQ(s.list.capacity, 64u);
  const struct {
    const char* path;
    int64_t offset;
    uint64_t span;
    int is_dir;
  } want[] = {{"a", 16, 81, 0}, {p10.c_str(), 97, 95, 1}, {p100.c_str(), 192, 187, 0}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(s.list.entries[i].path, want[i].path);
    EXPECT_EQ(s.list.entries[i].header_offset, want[i].offset);
    EXPECT_EQ(s.list.entries[i].span, want[i].span);
    EXPECT_EQ(s.list.entries[i].is_dir, want[i].is_dir);
  }
  EXPECT_EQ(s.end, 192 + 187);
  EXPECT_EQ(s.size, 192 + 187 + 2);
}

TEST(Scan, ListGrowsTo64ThenDoubles) {
  TempDir dir;
  for (int n : {64, 65}) {
    SCOPED_TRACE(n);
    std::vector<Bytes> entries;
    std::vector<std::string> paths;
    // Built by append: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + std::string.
    for (int i = 0; i < n; ++i) paths.push_back(std::string("e").append(std::to_string(i)));
    for (int i = 0; i < n; ++i) entries.push_back(entry_bytes(sample_header(paths[i].c_str(), i)));
    std::string file = dir.file("many" + std::to_string(n));
    write_file(file, archive_bytes(entries));
    ScanOutcome s;
    scan(file, &s);
    ASSERT_EQ(s.rc, 0) << s.err;
    EXPECT_EQ(s.list.count, static_cast<uint64_t>(n));
    EXPECT_EQ(s.list.capacity, n == 64 ? 64u : 128u);
    int64_t at = 16;
    for (int i = 0; i < n; ++i) {
      EXPECT_STREQ(s.list.entries[i].path, paths[i].c_str());
      EXPECT_EQ(s.list.entries[i].header_offset, at);
      at += static_cast<int64_t>(s.list.entries[i].span);
    }
    EXPECT_EQ(at, s.end);
  }
}

// A stored path with a zero byte inside is used up to that byte, yet its
// entry's span covers every stored byte, so that offset + span lands on the
// next header.
TEST(Scan, SpanCountsStoredPathBytes) {
  using namespace std::string_literals;
  TempDir dir;
  std::string file = dir.file("zero-inside-path.dunor");
  write_file(file, archive_bytes({entry_bytes_with_path(sample_header("", 4), "ab\0cd"s),
                                  entry_bytes(sample_header("next", 2))}));
  ScanOutcome s;
  scan(file, &s);
  ASSERT_EQ(s.rc, 0) << s.err;
  ASSERT_EQ(s.list.count, 2u);
  EXPECT_STREQ(s.list.entries[0].path, "ab");
  EXPECT_EQ(s.list.entries[0].span, 80u + 5u + 4u);
  EXPECT_EQ(s.list.entries[1].header_offset, 16 + 89);
  EXPECT_EQ(s.list.entries[1].header_offset + static_cast<int64_t>(s.list.entries[1].span), s.end);
}

// Damaged and hostile files: each gives its one message, -1 and an empty
// list.
TEST(Scan, MalformedFiles) {
  using namespace std::string_literals;
  const Bytes one = entry_bytes(sample_header("x/y", 3));
  const Bytes good = archive_bytes({one});
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // The bytes at `at` replaced and the header's CRC made right again, so that
  // the change meets the checks behind the CRC.
  auto sealed = [&](size_t at, Bytes values) {
    return with([&](Bytes& b) {
      std::copy(values.begin(), values.end(), b.begin() + static_cast<long>(at));
      reseal(b, 16);
    });
  };
  auto stored_size = [&](uint64_t size) {
    return with([&](Bytes& b) {
      put_le64(b.data() + 16 + 14, size);
      reseal(b, 16);
    });
  };
  const uint64_t payload_at = 16 + 80 + 3;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
    int version;  // -1: not set
  };
  const Case cases[] = {
      {"empty file", {}, NOT_ARCHIVE, -1},
      {"15 bytes", Bytes(good.begin(), good.begin() + 15), NOT_ARCHIVE, -1},
      {"other bytes", Bytes(40, 'Z'), NOT_ARCHIVE, -1},
      {"header only", Bytes(good.begin(), good.begin() + 16), CORRUPT, 5},
      {"header and one byte", Bytes(good.begin(), good.begin() + 17), CORRUPT, 5},
      {"no end marker", Bytes(good.begin(), good.end() - 2), CORRUPT, 5},
      {"half an end marker", Bytes(good.begin(), good.end() - 1), CORRUPT, 5},
      {"trailing byte", with([](Bytes& b) { b.push_back(0); }), TRAILING, 5},
      {"marker in the middle", archive_bytes({Bytes{0, 0}, one}), TRAILING, 5},
      {"two end markers", with([](Bytes& b) { b.resize(b.size() + 2, 0); }), TRAILING, 5},
      {"bad header crc", with([](Bytes& b) { b[16 + 30] ^= 1; }), CORRUPT, 5},
      {"method 10", sealed(16 + 2, {10}), CORRUPT, 5},
      {"code id 83", sealed(16 + 3, {83}), CORRUPT, 5},
      {"absolute path", archive_bytes({entry_bytes(sample_header("/etc/passwd", 0))}), CORRUPT, 5},
      {"dot-dot path", archive_bytes({entry_bytes(sample_header("a/../../b", 0))}), CORRUPT, 5},
      {"dot-dot before zero byte",
       archive_bytes({entry_bytes_with_path(sample_header("", 0), "..\0x"s)}), CORRUPT, 5},
      {"path length past the end", sealed(16, {0xFF, 0xFF}), CORRUPT, 5},
      {"payload past the end", stored_size(1ull << 40), CORRUPT, 5},
      {"payload to the last offset", stored_size(INT64_MAX - payload_at), nullptr, 5},
      {"payload one past the last offset", stored_size(INT64_MAX - payload_at + 1), TRUNCATED, 5},
      {"payload 2^63", stored_size(1ull << 63), TRUNCATED, 5},
      {"payload 2^64 - 1", stored_size(UINT64_MAX), TRUNCATED, 5},
      // Taken as a signed offset this would seek back onto the entry's own
      // header and read it again forever.
      {"payload 2^64 - 83", stored_size(UINT64_MAX - 82), TRUNCATED, 5},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.file("damaged");
    write_file(file, c.bytes);
    ScanOutcome s;
    scan(file, &s);
    EXPECT_EQ(s.rc, -1);
    if (c.text) {
      EXPECT_EQ(s.err, msg(file, c.text));
    } else {
      // Whether the file system lets a seek reach 2^63 - 1 decides which of
      // the two it is; either way the scan fails cleanly.
      EXPECT_TRUE(s.err == msg(file, TRUNCATED) || s.err == msg(file, CORRUPT)) << s.err;
    }
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.size, -1);
    EXPECT_EQ(s.end, -1);
    if (c.version == 5) {
      EXPECT_EQ(s.param, 0u);
    } else {
      EXPECT_EQ(s.param, 0xDEADBEEFu);
    }
    expect_empty(s.list);
  }
}

// A small archive cut short at every offset: each prefix fails with the one
// message that fits it, and nothing of the list survives.
TEST(Scan, TruncatedAtEveryOffset) {
  const Bytes whole =
      archive_bytes({entry_bytes(sample_header("one", 0)), entry_bytes(sample_header("two/2", 9)),
                     entry_bytes(sample_header("three", 4))});
  TempDir dir;
  std::string file = dir.file("cut");
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    write_file(file, Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
    ScanOutcome s;
    scan(file, &s);
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.err, msg(file, n < 16 ? NOT_ARCHIVE : CORRUPT));
    expect_empty(s.list);
  }
}

// Every header byte of the middle entry changed in turn: the scan refuses the
// file unless the change turns the entry into an end marker, which then has
// the rest of the file trailing behind it.
TEST(Scan, EveryChangedHeaderByteOfAnEntry) {
  const Bytes first = entry_bytes(sample_header("first", 2));
  const Bytes whole = archive_bytes(
      {first, entry_bytes(sample_header("mid/dle", 6)), entry_bytes(sample_header("last", 1))});
  const size_t at = 16 + first.size();
  TempDir dir;
  std::string file = dir.file("changed");
  for (size_t i = 0; i < ENTRY_HEADER_SIZE; ++i) {
    for (uint8_t mask : {0x01, 0x80}) {
      SCOPED_TRACE("byte " + std::to_string(i) + " mask " + std::to_string(mask));
      Bytes b = whole;
      b[at + i] ^= mask;
      write_file(file, b);
      ScanOutcome s;
      scan(file, &s);
      EXPECT_EQ(s.rc, -1);
      bool marker = b[at] == 0 && b[at + 1] == 0;
      EXPECT_EQ(s.err, msg(file, marker ? TRAILING : CORRUPT));
      expect_empty(s.list);
    }
  }
  Bytes b = whole;
  b[at] = b[at + 1] = 0;
  write_file(file, b);
  ScanOutcome s;
  scan(file, &s);
  EXPECT_EQ(s.err, msg(file, TRAILING));
}

bool has_dot_dot_component(const std::string& p) {
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string part =
        p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// Seeded random damage (bit flips, overwritten bytes, cuts, insertions,
// deletions, with and without re-sealing the header CRCs so that the damage
// reaches the checks behind them): every scan ends in success with a list
// that tiles the file exactly and holds only safe paths, or in -1 with one of
// the scan's messages and an empty list.
TEST(Scan, RandomDamageNeverCrashesOrLies) {
  using namespace std::string_literals;
  uint64_t seed = test_seed();
  std::cout << "seed " << seed << " (set DUNOR_TEST_SEED to repeat)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<Bytes> entries = {
      entry_bytes(sample_header("a", 0)), entry_bytes(sample_header("dir/b", 17)),
      entry_bytes_with_path(sample_header("", 3), "c\0d"s), entry_bytes(sample_header("x/../y", 1)),
      entry_bytes(sample_header("dir/sub/e.txt", 40))};
  entries[1][4] |= ENTRY_FLAG_DIR;  // the flags byte
  reseal(entries[1], 0);
  const Bytes base = archive_bytes(entries);
  std::vector<size_t> header_at;
  for (size_t at = 16, i = 0; i < entries.size(); at += entries[i].size(), ++i)
    header_at.push_back(at);
  // The fourth entry's path is unsafe; fix it up so that the untouched file
  // scans and damage has something to break.
  Bytes clean = base;
  memcpy(clean.data() + header_at[3] + 80, "x/.a/y", 6);
  const std::vector<std::string> texts = {CORRUPT, TRUNCATED, TRAILING, NOT_ARCHIVE};

  TempDir dir;
  std::string file = dir.file("random");
  int successes = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    Bytes b = iter % 7 == 0 ? base : clean;
    int changes = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < changes && !b.empty(); ++k) {
      size_t at = rng() % b.size();
      switch (rng() % 6) {
        case 0:
          b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          b[at] = static_cast<uint8_t>(rng());
          break;
        case 2:
          b.resize(at);
          break;
        case 3:
          b.insert(b.begin() + static_cast<long>(at), 1 + rng() % 8, static_cast<uint8_t>(rng()));
          break;
        case 4:
          b.erase(b.begin() + static_cast<long>(at),
                  b.begin() + static_cast<long>(std::min(b.size(), at + 1 + rng() % 8)));
          break;
        case 5: {  // a size or length field set to something extreme
          const uint64_t big[] = {0, 1, UINT64_MAX, 1ull << 63, (1ull << 63) - 1, 1ull << 40};
          size_t h = header_at[rng() % header_at.size()];
          if (h + 22 <= b.size()) put_le64(b.data() + h + 14, big[rng() % 6]);
          break;
        }
      }
    }
    if (rng() % 2) {
      for (size_t h : header_at)
        if (h + 80 <= b.size()) reseal(b, h);
    }
    write_file(file, b);
    ScanOutcome s;
    scan(file, &s);
    SCOPED_TRACE("iteration " + std::to_string(iter));
    if (s.rc == 0) {
      ++successes;
      ASSERT_EQ(s.err, "");
      ASSERT_EQ(s.size, static_cast<int64_t>(b.size()));
      ASSERT_EQ(s.end, s.size - 2);
      int64_t at = 16;
      for (uint64_t i = 0; i < s.list.count; ++i) {
        const EntryRef& e = s.list.entries[i];
        ASSERT_EQ(e.header_offset, at);
        ASSERT_GE(e.span, 81u);
        ASSERT_LE(e.span, static_cast<uint64_t>(s.end - at));
        at += static_cast<int64_t>(e.span);
        std::string path = e.path;
        ASSERT_TRUE(path.empty() || path[0] != '/') << path;
        ASSERT_FALSE(has_dot_dot_component(path)) << path;
      }
      ASSERT_EQ(at, s.end);
    } else {
      ASSERT_EQ(s.rc, -1);
      bool known = false;
      for (const std::string& t : texts) known = known || s.err == msg(file, t);
      ASSERT_TRUE(known || s.err.rfind("dunor: " + file + " is an DUNR ", 0) == 0) << s.err;
      expect_empty(s.list);
    }
  }
  std::cout << successes << " of 1500 damaged files still scanned\n";
}

TEST(Scan, VersionMessages) {
  TempDir dir;
  struct Case {
    uint8_t version;
    std::string text;
  };
  const Case cases[] = {
      {4,
       "is an DUNR v4 archive, which predates the CRC16 migration (v5); re-create it with "
       "dunor -c -- it cannot be read by this version"},
      {6, "is an DUNR archive of unsupported version 6 (this version reads v5 only)"},
      {0, "is an DUNR archive of unsupported version 0 (this version reads v5 only)"},
      {255, "is an DUNR archive of unsupported version 255 (this version reads v5 only)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Built by append: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + std::string.
    std::string file = dir.file(std::string("v").append(std::to_string(c.version)));
    write_file(file, archive_bytes({}, 77, c.version));
    ScanOutcome s;
    s.list.count = 3;  // failures before the header is accepted leave the list alone
    scan(file, &s);
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.err, msg(file, c.text));
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.param, 0xDEADBEEFu);
    EXPECT_EQ(s.list.count, 3u);
    s.list.count = 0;
  }
}

TEST(Scan, FilesThatCannotBeOpened) {
  TempDir dir;
  std::string missing = dir.file("missing.dunor");
  ScanOutcome s;
  scan(missing, &s);
  EXPECT_EQ(s.rc, -1);
  EXPECT_EQ(s.err, "dunor: cannot open " + missing + ": No such file or directory\n");
  EXPECT_EQ(s.version, -1);

  // Permission bits only stop an unprivileged user.
  std::string locked = dir.file("locked.dunor");
  write_file(locked, archive_bytes({}));
  ASSERT_EQ(chmod(locked.c_str(), 0200), 0);
  int status = 0;
  std::string err = run_unprivileged(
      [&] {
        int version = -1;
        uint32_t param = 0;
        int64_t size = -1, end = -1;
        EntryList list{};
        int rc = archive_scan(locked.c_str(), &version, &param, &size, &list, &end);
        return rc == -1 && version == -1 && size == -1 && list.entries == nullptr ? 0 : 1;
      },
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "dunor: cannot open " + locked + ": Permission denied\n");
}

// A directory opens for reading, but every read of it fails (EISDIR): the
// header cannot be read, so it is no archive.
TEST(Scan, DirectoryIsNotAnArchive) {
  TempDir dir;
  ScanOutcome s;
  scan(dir.path(), &s);
  EXPECT_EQ(s.rc, -1);
  EXPECT_EQ(s.err, msg(dir.path(), NOT_ARCHIVE));
  EXPECT_EQ(s.version, -1);
  expect_empty(s.list);
}

TEST(Scan, MessagesUseTheProgramName) {
  TempDir dir;
  std::string file = dir.file("a");
  write_file(file, Bytes(3, 1));
  const char* before = program_name;
  set_program_name("./dunor_refresh");
  ScanOutcome s;
  scan(file, &s);
  set_program_name(before);
  EXPECT_EQ(s.err, "./dunor_refresh: " + file + " " + NOT_ARCHIVE + "\n");
}

TEST(Scan, EntryListFreeAcceptsAnEmptyList) {
  EntryList list{};
  entry_list_free(&list);
  expect_empty(list);
}

}  // namespace
}  // namespace dunor
