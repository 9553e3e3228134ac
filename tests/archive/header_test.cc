#include "archive/header.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "archive/checksum.h"
#include "archive_test_helpers.h"
#include "reference/reference.h"
#include "support/guard.h"
#include "support/support.h"

namespace dunor {
namespace {

// Reads one entry header from exactly these bytes (fmemopen on a block of
// their size, so ASan catches any read outside them). *pos gets the stream
// position afterwards.
int read_entry(const Bytes& bytes, EntryHeader* h, long* pos = nullptr) {
  // fmemopen refuses a size of 0; an empty input is one byte that the
  // stream is told not to have.
  MallocPtr<uint8_t> copy(xmalloc(bytes.size()));
  if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
  FileGuard f(bytes.empty() ? fopen("/dev/null", "rb") : fmemopen(copy.get(), bytes.size(), "rb"));
  EXPECT_TRUE(f);
  int rc = entry_header_read(f.get(), h);
  if (pos) *pos = ftell(f.get());
  return rc;
}

struct Read {
  int rc;
  EntryHeader h;
  long pos;
  explicit Read(const Bytes& b) { rc = read_entry(b, &h, &pos); }
  ~Read() { free(h.path); }
};

TEST(ArchiveHeader, EmptyArchiveIsEighteenBytes) {
  Bytes bytes = archive_bytes({});
  const Bytes want = {0x44, 0x55, 0x4E, 0x52, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, want);

  FileGuard f(fmemopen(bytes.data(), bytes.size(), "rb"));
  uint32_t param = 7;
  EXPECT_EQ(archive_header_read(f.get(), &param), 0);
  EXPECT_EQ(param, 0u);
  EntryHeader h;
  EXPECT_EQ(entry_header_read(f.get(), &h), 1);
  EXPECT_EQ(h.path, nullptr);
  EXPECT_EQ(ftell(f.get()), 18);
}

TEST(ArchiveHeader, WriteLaysOutVersionAndParameter) {
  Bytes b = capture([](FILE* f) { EXPECT_EQ(archive_header_write(f, 0xA1B2C3D4u, 4), 16u); });
  const Bytes want = {'D', 'U', 'N', 'R', 4, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(b, want);
}

TEST(ArchiveHeader, ReadResults) {
  auto header = [](const char* magic, uint8_t version, uint32_t param) {
    Bytes b = capture([&](FILE* f) { archive_header_write(f, param, version); });
    memcpy(b.data(), magic, 4);
    return b;
  };
  Bytes reserved_set = header("DUNR", 5, 99);
  reserved_set[5] = 0xFF;  // reserved bytes are not checked
  for (int i = 10; i < 16; ++i) reserved_set[i] = 0xEE;
  Bytes short15 = header("DUNR", 5, 1);
  short15.pop_back();
  Bytes longer = header("DUNR", 5, 3);
  longer.push_back(0x55);  // readers take exactly 16 bytes

  struct Case {
    const char* name;
    Bytes bytes;
    int rc;
    int version;     // stored by the _version reader; -1: untouched
    uint32_t param;  // stored on success; 12345: untouched
  };
  const Case cases[] = {
      {"v5", header("DUNR", 5, 0x01020304u), 0, 5, 0x01020304u},
      {"reserved bytes set", reserved_set, 0, 5, 99},
      {"followed by more", longer, 0, 5, 3},
      {"v4", header("DUNR", 4, 8), -2, 4, 12345},
      {"v6", header("DUNR", 6, 8), -2, 6, 12345},
      {"v0", header("DUNR", 0, 8), -2, 0, 12345},
      {"v255", header("DUNR", 255, 8), -2, 255, 12345},
      {"15 bytes", short15, -1, -1, 12345},
      {"empty", {}, -1, -1, 12345},
      {"wrong magic", header("DUNX", 5, 8), -1, -1, 12345},
      {"lower-case magic", header("dunr", 5, 8), -1, -1, 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int with_version = 0; with_version < 2; ++with_version) {
      Bytes copy = c.bytes;
      copy.push_back(0);  // fmemopen needs a non-empty block
      FileGuard f(c.bytes.empty() ? fopen("/dev/null", "rb")
                                  : fmemopen(copy.data(), c.bytes.size(), "rb"));
      int version = -1;
      uint32_t param = 12345;
      int rc = with_version ? archive_header_read_version(f.get(), &version, &param)
                            : archive_header_read(f.get(), &param);
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(param, c.param);
      if (with_version) {
        EXPECT_EQ(version, c.version);
      }
      if (c.bytes.size() >= 16) {
        EXPECT_EQ(ftell(f.get()), 16);
      }
    }
  }
}

// Every field at its offset, little-endian, and the CRC-32 of bytes 0 to 75
// behind them.
TEST(EntryHeader, WriteIsByteExact) {
  EntryHeader h = sample_header("dir/file.txt", 0);
  h.flags = ENTRY_FLAG_BCH | ENTRY_FLAG_DIR | 0x81;  // unknown bits are carried
  h.bch_code_low = 0x4E;
  h.bch_code_high = 0x00;
  h.mtime = -2;
  Bytes b = entry_bytes(h);
  ASSERT_EQ(b.size(), 80u + 12u);
  Bytes want(80, 0);
  want[0] = 12;
  want[1] = 0;
  want[2] = 6;
  want[3] = 0x4E;
  want[4] = 0x87;
  want[5] = 0x00;
  const uint8_t content[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  memcpy(&want[6], content, 8);  // stored_size 0 at 14..21
  const uint8_t data[8] = {0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A};
  memcpy(&want[22], data, 8);
  for (int i = 0; i < 32; ++i) want[30 + i] = static_cast<uint8_t>(0xC0 + i);
  const uint8_t mode[4] = {0xA4, 0x81, 0x00, 0x00};  // 0100644
  memcpy(&want[62], mode, 4);
  for (int i = 0; i < 8; ++i) want[66 + i] = i == 0 ? 0xFE : 0xFF;  // -2
  want[74] = 0xB1;
  want[75] = 0x29;
  uint32_t crc = crc32_compute_bytewise(want.data(), 76);
  for (int i = 0; i < 4; ++i) want[76 + i] = static_cast<uint8_t>(crc >> (8 * i));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 80), want);
  EXPECT_EQ(std::string(b.begin() + 80, b.end()), "dir/file.txt");
}

TEST(EntryHeader, RoundTripKeepsEveryField) {
  EntryHeader h = sample_header("a/b", 0);
  h.flags = 0xFF;  // BCH flag with every other bit
  h.bch_code_low = 82;
  h.stored_size = UINT64_MAX;
  h.content_size = 0;
  h.mtime = INT64_MIN;
  h.mode = 0xFFFFFFFFu;
  Bytes b = capture([&](FILE* f) { EXPECT_EQ(entry_header_write(f, &h), 0); });
  b.push_back(0x42);  // a payload byte the reader must not touch
  Read r(b);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.pos, 83);
  EXPECT_STREQ(r.h.path, "a/b");
  EXPECT_EQ(r.h.method, h.method);
  EXPECT_EQ(r.h.bch_code_low, 82);
  EXPECT_EQ(r.h.flags, 0xFF);
  EXPECT_EQ(r.h.bch_code_high, 0);
  EXPECT_EQ(r.h.content_size, 0u);
  EXPECT_EQ(r.h.stored_size, UINT64_MAX);
  EXPECT_EQ(r.h.data_size, h.data_size);
  EXPECT_EQ(memcmp(r.h.sha256, h.sha256, 32), 0);
  EXPECT_EQ(r.h.mode, 0xFFFFFFFFu);
  EXPECT_EQ(r.h.mtime, INT64_MIN);
  EXPECT_EQ(r.h.crc16, h.crc16);
}

// Any change to any one of the 80 header bytes is refused, except a path
// length that becomes 0 0, which is the end marker.
TEST(EntryHeader, EveryChangedHeaderByteIsRefused) {
  const Bytes good = entry_bytes(sample_header("some/path", 3));
  for (size_t i = 0; i < ENTRY_HEADER_SIZE; ++i) {
    for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
      Bytes b = good;
      b[i] ^= mask;
      SCOPED_TRACE("byte " + std::to_string(i) + " mask " + std::to_string(mask));
      Read r(b);
      int want = (i < 2 && b[0] == 0 && b[1] == 0) ? 1 : -1;
      EXPECT_EQ(r.rc, want);
      EXPECT_EQ(r.h.path, nullptr);
    }
  }
  Bytes marker = good;
  marker[0] = marker[1] = 0;
  Read r(marker);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.pos, 2);  // nothing read behind the marker
}

TEST(EntryHeader, EveryTruncationIsRefused) {
  const Bytes good = entry_bytes(sample_header("p/q/r", 0));
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    Read r(Bytes(good.begin(), good.begin() + static_cast<long>(n)));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.h.path, nullptr);
  }
}

// Method and code-id checks on headers the writer seals (the writer checks
// neither).
TEST(EntryHeader, MethodAndCodeIdChecks) {
  struct Case {
    uint8_t method, flags, low, high;
    int rc;
  };
  const Case cases[] = {
      {9, 0, 0, 0, 0},
      {10, 0, 0, 0, -1},
      {255, 0, 0, 0, -1},
      {0, ENTRY_FLAG_BCH, 0, 0, -1},     // id 0
      {0, ENTRY_FLAG_BCH, 1, 0, 0},      // id 1
      {0, ENTRY_FLAG_BCH, 82, 0, 0},     // id 82
      {0, ENTRY_FLAG_BCH, 83, 0, -1},    // id 83
      {0, ENTRY_FLAG_BCH, 0x4E, 0, 0},   // id 78
      {0, ENTRY_FLAG_BCH, 0x4E, 1, -1},  // id 334
      {0, ENTRY_FLAG_BCH, 1, 1, -1},     // id 257: the high byte counts
      {0, ENTRY_FLAG_BCH, 0xFF, 0xFF, -1},
      {0, 0, 0, 0, 0},  // flag clear: code bytes ignored
      {0, 0, 0xFF, 0xFF, 0},
      {0, ENTRY_FLAG_DIR | 0xF9, 0x4E, 1, 0},  // every bit but BCH
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.method) + " flags " + std::to_string(c.flags) +
                 " id " + std::to_string(c.low + 256 * c.high));
    EntryHeader h = sample_header("x", 0);
    h.method = c.method;
    h.flags = c.flags;
    h.bch_code_low = c.low;
    h.bch_code_high = c.high;
    Read r(entry_bytes(h));
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_STREQ(r.h.path, "x");
      EXPECT_EQ(r.h.flags, c.flags);
    } else {
      EXPECT_EQ(r.h.path, nullptr);
    }
  }
}

// The path rules, judged on the path as it will be used: up to its first
// zero byte. The span of such an entry still covers every stored byte (see
// the scan tests).
TEST(EntryHeader, PathRules) {
  using namespace std::string_literals;
  struct Case {
    std::string stored;
    const char* used;  // null: refused
  };
  const Case cases[] = {
      {"/a", nullptr},
      {"/", nullptr},
      {"..", nullptr},
      {"a/..", nullptr},
      {"a/../b", nullptr},
      {"../a", nullptr},
      {"../", nullptr},
      {"a/b/../../..", nullptr},
      {"a", "a"},
      {"a/b", "a/b"},
      {"./a", "./a"},
      {"a/./b", "a/./b"},
      {"..a", "..a"},
      {"a..b/c", "a..b/c"},
      {"...", "..."},
      {".", "."},
      {"a/...", "a/..."},
      {".../b", ".../b"},
      {"a/..b", "a/..b"},
      {"b../a", "b../a"},
      // A zero byte ends the path that is used; the rules judge that string.
      {"..\0x"s, nullptr},
      {"a/..\0/b"s, nullptr},
      {"/\0abc"s, nullptr},
      {"ab\0cd"s, "ab"},
      {"x\0/.."s, "x"},
      {"ok\0../../etc"s, "ok"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (char ch : c.stored) shown += ch ? std::string(1, ch) : "\\0";
    SCOPED_TRACE(shown);
    Read r(entry_bytes_with_path(sample_header("", 0), c.stored));
    if (c.used) {
      EXPECT_EQ(r.rc, 0);
      EXPECT_STREQ(r.h.path, c.used);
      EXPECT_EQ(r.pos, static_cast<long>(80 + c.stored.size()));
    } else {
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.h.path, nullptr);
    }
  }
}

TEST(EntryHeader, PathLengthLimits) {
  std::string longest(65535, 'n');
  longest[100] = '/';
  Bytes b = entry_bytes(sample_header(longest.c_str(), 0));
  ASSERT_EQ(b.size(), 80u + 65535u);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0xFF);
  {
    Read r(b);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(std::string(r.h.path), longest);
  }
  std::string too_long(65536, 'n');
  for (const char* path : {too_long.c_str(), "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(path ? std::to_string(strlen(path)) + " bytes" : "null");
    EntryHeader h = sample_header(path, 0);
    Bytes out = capture([&](FILE* f) { EXPECT_EQ(entry_header_write(f, &h), -1); });
    EXPECT_TRUE(out.empty());  // nothing written
  }
}

// A disk that is full refuses the write for real: /dev/full fails every
// write with ENOSPC.
TEST(EntryHeader, ShortWritesAreReported) {
  FileGuard f(fopen("/dev/full", "wb"));
  ASSERT_TRUE(f);
  setvbuf(f.get(), nullptr, _IONBF, 0);
  EntryHeader h = sample_header("a", 0);
  EXPECT_EQ(entry_header_write(f.get(), &h), -1);
  EXPECT_EQ(archive_header_write(f.get(), 0, 5), 0u);
}

}  // namespace
}  // namespace dunor
