// End to end: an archive written with the container's functions from the
// pipeline's outputs, scanned, read back entry by entry and decoded; then
// the same archive with bit errors in its payloads on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/header.h"
#include "archive/scan.h"
#include "bch/code.h"
#include "entry/entry.h"
#include "entry/entry_helpers.h"
#include "entry/pipeline_helpers.h"

namespace dunor {
namespace {

using testing_entry::Bytes;
using testing_entry::Encoded;

// Owns a fresh directory for one test. A failed mkdtemp leaves path empty, which the test must
// check before using it; the destructor then removes nothing.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = getenv("TMPDIR");
    // mkdtemp overwrites the six X characters in place, so it needs this writable string.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/entry-e2e-XXXXXX";
    char* p = mkdtemp(tmpl.data());
    if (p) path = p;
  }
  ~TempDir() {
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
    }
  }
};

// One entry's input beside its encoding: enc starts empty, is filled while the archive is written,
// and then supplies the expected values of both scans.
struct Item {
  std::string path;
  Bytes content;
  int level;
  int strength;
  Encoded enc;
};

// header.path is heap memory set by entry_header_read, and nothing here releases it: the caller
// must free it.
struct ReadBack {
  EntryHeader header{};
  Bytes payload;
};

// Reads the entry whose header starts at offset: header, path and payload.
bool read_entry(const std::string& file, int64_t offset, ReadBack* out) {
  FILE* f = fopen(file.c_str(), "rb");
  if (!f) return false;
  // The payload is read without another seek, so the header read has to leave the stream just past
  // the path.
  bool ok = fseeko(f, offset, SEEK_SET) == 0 && entry_header_read(f, &out->header) == 0;
  if (ok) {
    out->payload.resize(out->header.stored_size);
    ok = fread(out->payload.data(), 1, out->payload.size(), f) == out->payload.size();
  }
  fclose(f);
  return ok;
}

// Takes every decoder argument from the header read off disk, none from the Item, so a field lost
// in writing or reading shows up here. The code id is rebuilt from its two bytes: 44 and 1 give 44
// + 256 = 300.
testing_entry::Decoded decode_entry(const ReadBack& rb) {
  const EntryHeader& h = rb.header;
  return testing_entry::decode_raw(rb.payload, h.stored_size, h.method != 0,
                                   (h.flags & ENTRY_FLAG_BCH) != 0,
                                   static_cast<uint16_t>(h.bch_code_low + 256 * h.bch_code_high),
                                   h.sha256, h.data_size, h.crc16);
}

TEST(EntryArchive, WriteScanDecodeThenSurviveBitErrors) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryArchive"));
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path + "/test.dunr";

  std::vector<Item> items = {
      {"docs/readme.txt", testing_entry::text_bytes(rng, 60000), 6, 8, {}},
      {"bin/blob", testing_entry::random_bytes(rng, 3000), 6, 2, {}},
      {"empty", Bytes(), 6, 1, {}},
      {"big/noise.bin", testing_entry::random_bytes(rng, 600000), 0, 4, {}},
      {"plain/notes.txt", testing_entry::text_bytes(rng, 5000), 9, 0, {}},
      {"strong", testing_entry::text_bytes(rng, 20000), 3, 32, {}},
  };

  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(archive_header_write(f, 0xC0FFEE, ARCHIVE_VERSION), ARCHIVE_HEADER_SIZE);
  for (Item& it : items) {
    it.enc = testing_entry::encode(it.content, it.level, EntryEncodeOptions{it.strength, nullptr});
    ASSERT_EQ(it.enc.rc, 0) << it.path;
    EntryHeader h{};
    // Borrowed from the item's string, so this header's path must not be freed.
    h.path = it.path.data();
    // The level actually used, not the one asked for; decode_entry takes any nonzero value as
    // compressed.
    h.method = static_cast<uint8_t>(it.enc.level_used);
    h.bch_code_low = static_cast<uint8_t>(it.enc.code_id & 0xFF);
    h.bch_code_high = static_cast<uint8_t>(it.enc.code_id >> 8);
    h.flags = it.enc.is_protected ? ENTRY_FLAG_BCH : 0;
    h.content_size = it.content.size();
    h.stored_size = it.enc.stored_size;
    h.data_size = it.enc.data_size;
    memcpy(h.sha256, it.enc.sha, 32);
    h.mode = 0644;
    h.mtime = 1766400000;
    h.crc16 = it.enc.crc;
    ASSERT_EQ(entry_header_write(f, &h), 0) << it.path;
    ASSERT_EQ(fwrite(it.enc.payload.data(), 1, it.enc.payload.size(), f), it.enc.payload.size());
  }
  const uint8_t end_marker[2] = {0, 0};
  ASSERT_EQ(fwrite(end_marker, 1, 2, f), 2u);
  // Closing flushes the buffered bytes, which the scan and stat below need to see.
  ASSERT_EQ(fclose(f), 0);

  // Bits flipped per entry, all zero for the first scan; the lambda captures this by reference, so
  // its second call sees the counts filled in between.
  std::vector<int32_t> flips(items.size(), 0);
  auto scan_and_check = [&](bool damaged) {
    int version = 0;
    uint32_t param = 0;
    int64_t size = 0, end = 0;
    EntryList list{};
    ASSERT_EQ(archive_scan(file.c_str(), &version, &param, &size, &list, &end), 0);
    EXPECT_EQ(version, 5);
    EXPECT_EQ(param, 0xC0FFEEu);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(size, st.st_size);
    // The scan ends where the two-byte end marker begins.
    EXPECT_EQ(end, st.st_size - 2);
    ASSERT_EQ(list.count, items.size());
    // Entries lie back to back: the first starts right after the archive header, and each span
    // gives the start of the next.
    int64_t expect_offset = ARCHIVE_HEADER_SIZE;
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& it = items[i];
      const EntryRef& ref = list.entries[i];
      SCOPED_TRACE(it.path);
      EXPECT_EQ(std::string(ref.path), it.path);
      EXPECT_EQ(ref.header_offset, expect_offset);
      // For bin/blob the path adds 8 bytes to the fixed header and the stored payload.
      EXPECT_EQ(ref.span, ENTRY_HEADER_SIZE + it.path.size() + it.enc.stored_size);
      expect_offset += static_cast<int64_t>(ref.span);

      ReadBack rb;
      ASSERT_TRUE(read_entry(file, ref.header_offset, &rb));
      EXPECT_EQ(rb.header.content_size, it.content.size());
      testing_entry::Decoded d = decode_entry(rb);
      // Freed before the assertions below, which could leave the lambda early; decoding does not
      // use the path.
      free(rb.header.path);
      if (damaged && !it.enc.is_protected) {
        // One flipped bit in an unprotected payload: the CRC-16 says so.
        EXPECT_EQ(d.rc, -1);
        EXPECT_EQ(d.err.rfind("dunor: entry CRC16 mismatch (stored ", 0), 0u) << d.err;
        continue;
      }
      ASSERT_EQ(d.rc, 0);
      EXPECT_EQ(d.content, it.content);
      EXPECT_EQ(d.err, "");
      EXPECT_EQ(d.corrected, damaged ? flips[i] : 0);
    }
    EXPECT_EQ(expect_offset, end);
    entry_list_free(&list);
  };
  scan_and_check(false);

  // Flip bits in the payloads on disk: up to t in every codeword of each
  // protected entry, one bit of the unprotected one.
  FILE* rw = fopen(file.c_str(), "r+b");
  ASSERT_NE(rw, nullptr);
  int64_t offset = ARCHIVE_HEADER_SIZE;
  int flipped = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    // Damage starts past the header and path, so the second scan still finds every entry intact.
    const int64_t payload_at = offset + static_cast<int64_t>(ENTRY_HEADER_SIZE + it.path.size());
    Bytes damaged = it.enc.payload;
    if (it.enc.is_protected) {
      const BchCode* code = bch_code_by_id(it.enc.code_id);
      for (const auto& cw : testing_entry::codewords(it.enc.data_size, code)) {
        // Between 1 and t, so no codeword stays clean and none exceeds what the code can correct:
        // with t = 8, a remainder of 0 to 7 gives 1 to 8 flips.
        int n = 1 + static_cast<int>(rng() % code->t);
        testing_entry::flip_random_bits(rng, damaged.data(), cw, n);
        flips[i] += n;
        flipped += n;
      }
    } else {
      testing_entry::flip_bit(damaged.data(), rng() % (8 * damaged.size()));
    }
    ASSERT_EQ(fseeko(rw, payload_at, SEEK_SET), 0);
    // The length is unchanged, so the write overlays the old payload exactly and later offsets
    // still hold.
    ASSERT_EQ(fwrite(damaged.data(), 1, damaged.size(), rw), damaged.size());
    offset = payload_at + static_cast<int64_t>(it.enc.stored_size);
  }
  ASSERT_EQ(fclose(rw), 0);
  EXPECT_GT(flipped, 0);
  scan_and_check(true);
}

}  // namespace
}  // namespace dunor
