// The archive format's reading rules written out once more, straight from
// the format, over a byte array: the yardstick the archive targets hold
// entry_header_read, archive_header_read and archive_scan to.
//
// Entry header: 80 bytes (path_length, method, code id low byte, flags, code
// id high byte, content, stored and data sizes, SHA-256, mode, mtime,
// CRC-16, CRC-32 of bytes 0 to 75), then path_length path bytes. A path
// length of 0 is the end marker (2 bytes). Refused: a short read, a wrong
// CRC-32, method above 9, ENTRY_FLAG_BCH with an id outside the code table,
// and an unsafe path. The path is used up to its first zero byte, and the
// rules apply to that string: no leading '/', no ".." component.
//
// A scan's entry spans header, stored path bytes and payload, so that each
// header offset plus its span is the next header.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/checksum.h"
#include "bch/code.h"

namespace dunor::fuzz {

struct RefEntryHeader {
  int result = -1;        // 0 entry, 1 end marker, -1 refused
  uint64_t consumed = 0;  // bytes read on 0 (80 + path_length) or 1 (2)
  uint16_t path_length = 0;
  uint8_t method = 0, code_low = 0, flags = 0, code_high = 0;
  uint64_t content_size = 0, stored_size = 0, data_size = 0;
  uint8_t sha256[32] = {};
  uint32_t mode = 0;
  int64_t mtime = 0;
  uint16_t crc16 = 0;
  std::string path;  // up to the first zero byte
};

inline bool ref_path_is_safe(const std::string& p) {
  if (!p.empty() && p[0] == '/') return false;
  if (p.find("/../") != std::string::npos) return false;
  if (p == "..") return false;
  if (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0) return false;
  if (p.compare(0, 3, "../") == 0) return false;
  return true;
}

inline RefEntryHeader ref_entry_header(const uint8_t* b, uint64_t avail) {
  RefEntryHeader h;
  if (avail < 2) return h;
  h.path_length = get_le16(b);
  if (h.path_length == 0) {
    h.result = 1;
    h.consumed = 2;
    return h;
  }
  if (avail < 80) return h;
  if (crc32_compute(b, 76) != get_le32(b + 76)) return h;
  h.method = b[2];
  h.code_low = b[3];
  h.flags = b[4];
  h.code_high = b[5];
  h.content_size = get_le64(b + 6);
  h.stored_size = get_le64(b + 14);
  h.data_size = get_le64(b + 22);
  std::memcpy(h.sha256, b + 30, 32);
  h.mode = get_le32(b + 62);
  h.mtime = static_cast<int64_t>(get_le64(b + 66));
  h.crc16 = get_le16(b + 74);
  if (h.method > 9) return h;
  const unsigned id = h.code_low + 256u * h.code_high;
  if ((h.flags & 0x04) && (id < 1 || id > BCH_CODE_COUNT)) return h;
  if (avail - 80 < h.path_length) return h;
  const char* p = reinterpret_cast<const char*>(b + 80);
  h.path.assign(p, strnlen(p, h.path_length));
  if (!ref_path_is_safe(h.path)) return h;
  h.result = 0;
  h.consumed = 80 + uint64_t{h.path_length};
  return h;
}

struct RefScanEntry {
  std::string path;
  int64_t header_offset;
  uint64_t span;
  int is_dir;
};

struct RefScan {
  int result = -1;
  // The diagnostic's text after "<program>: <file> ". When a payload runs
  // past the end of the file the scan may stop at the seek ("is truncated",
  // where the file system refuses such an offset) or at the next header
  // read; then `alternative` holds the other text.
  std::string message, alternative;
  bool version_set = false;
  int version = 0;
  bool param_set = false;
  uint32_t param = 0;
  std::vector<RefScanEntry> entries;
};

inline const char* const SCAN_TRUNCATED_HEADER = "is truncated or has a corrupt entry header";

inline RefScan ref_scan(const uint8_t* b, uint64_t size) {
  RefScan s;
  if (size < 16 || std::memcmp(b, "DUNR", 4) != 0) {
    s.message = "is not an dunor archive (bad magic/version)";
    return s;
  }
  s.version_set = true;
  s.version = b[4];
  if (s.version == 4) {
    s.message =
        "is an DUNR v4 archive, which predates the CRC16 migration (v5); re-create it with dunor "
        "-c -- "
        "it cannot be read by this version";
    return s;
  }
  if (s.version != 5) {
    s.message = "is an DUNR archive of unsupported version " + std::to_string(s.version) +
                " (this version reads v5 only)";
    return s;
  }
  s.param_set = true;
  s.param = get_le32(b + 6);
  uint64_t pos = 16;
  for (;;) {
    const RefEntryHeader h = ref_entry_header(b + pos, size - pos);
    if (h.result == 1) {
      if (pos + 2 == size) {
        s.result = 0;
      } else {
        s.entries.clear();
        s.message = "has trailing bytes after the end marker";
      }
      return s;
    }
    if (h.result != 0) {
      s.entries.clear();
      s.message = SCAN_TRUNCATED_HEADER;
      return s;
    }
    const uint64_t cur = pos + h.consumed;
    s.entries.push_back(
        {h.path, static_cast<int64_t>(pos), h.consumed + h.stored_size, (h.flags & 0x02) ? 1 : 0});
    if (h.stored_size > static_cast<uint64_t>(INT64_MAX) - cur) {
      s.entries.clear();
      s.message = "is truncated";
      return s;
    }
    if (cur + h.stored_size > size) {
      s.entries.clear();
      s.message = SCAN_TRUNCATED_HEADER;
      s.alternative = "is truncated";
      return s;
    }
    pos = cur + h.stored_size;
  }
}

}  // namespace dunor::fuzz
