// Archive and entry headers, byte for byte.
//
// Every on-disk header is built in, or decoded from, a byte array with the
// little-endian helpers; each field's offset is named once below. The entry
// header ends in a CRC-32 of its first 76 bytes, so any damage to the header
// itself is caught before a field is trusted; the path behind it is then
// checked by the path rules, which keep every entry inside the directory it
// is extracted to.
#include "archive/header.h"

#include <cstring>

#include "archive/checksum.h"
#include "bch/code.h"
#include "support/guard.h"
#include "support/support.h"

namespace dunor {

namespace {

// Archive header fields.
constexpr size_t AH_MAGIC = 0;
constexpr size_t AH_VERSION = 4;
constexpr size_t AH_PARAM = 6;

// Entry header fields.
constexpr size_t EH_PATH_LENGTH = 0;
constexpr size_t EH_METHOD = 2;
constexpr size_t EH_CODE_LOW = 3;
constexpr size_t EH_FLAGS = 4;
constexpr size_t EH_CODE_HIGH = 5;
constexpr size_t EH_CONTENT_SIZE = 6;
constexpr size_t EH_STORED_SIZE = 14;
constexpr size_t EH_DATA_SIZE = 22;
constexpr size_t EH_SHA256 = 30;
constexpr size_t EH_MODE = 62;
constexpr size_t EH_MTIME = 66;
constexpr size_t EH_CRC16 = 74;
constexpr size_t EH_HEADER_CRC = 76;
static_assert(EH_HEADER_CRC + 4 == ENTRY_HEADER_SIZE);

// Absolute paths and every path with ".." as one of its '/'-separated
// components are refused; names that merely contain dots, and "."
// components, are fine.
bool path_is_safe(const char* p, size_t len) {
  if (len >= 1 && p[0] == '/') return false;
  if (len == 2 && memcmp(p, "..", 2) == 0) return false;
  if (len >= 3 && memcmp(p, "../", 3) == 0) return false;
  if (len >= 3 && memcmp(p + len - 3, "/..", 3) == 0) return false;
  if (len >= 4 && memmem(p, len, "/../", 4) != nullptr) return false;
  return true;
}

void clear(EntryHeader* h) {
  memset(h, 0, sizeof *h);
}

}  // namespace

size_t archive_header_write(FILE* f, uint32_t archive_param, uint8_t version) {
  uint8_t b[ARCHIVE_HEADER_SIZE] = {};
  memcpy(b + AH_MAGIC, ARCHIVE_MAGIC, 4);
  b[AH_VERSION] = version;
  put_le32(b + AH_PARAM, archive_param);
  return fwrite(b, 1, sizeof b, f);
}

int archive_header_read_version(FILE* f, int* version, uint32_t* archive_param) {
  uint8_t b[ARCHIVE_HEADER_SIZE];
  if (fread(b, 1, sizeof b, f) != sizeof b) return -1;
  if (memcmp(b + AH_MAGIC, ARCHIVE_MAGIC, 4) != 0) return -1;
  if (version) *version = b[AH_VERSION];
  if (b[AH_VERSION] != ARCHIVE_VERSION) return -2;
  *archive_param = get_le32(b + AH_PARAM);
  return 0;
}

int archive_header_read(FILE* f, uint32_t* archive_param) {
  return archive_header_read_version(f, nullptr, archive_param);
}

int entry_header_write(FILE* f, const EntryHeader* h) {
  if (!h->path) return -1;
  size_t len = strlen(h->path);
  // An empty path would be stored as a path_length of 0, which reads back as
  // the end marker and hides every entry behind it.
  if (len == 0 || len > ENTRY_PATH_MAX) return -1;

  uint8_t b[ENTRY_HEADER_SIZE];
  put_le16(b + EH_PATH_LENGTH, static_cast<uint16_t>(len));
  b[EH_METHOD] = h->method;
  b[EH_CODE_LOW] = h->bch_code_low;
  b[EH_FLAGS] = h->flags;
  b[EH_CODE_HIGH] = h->bch_code_high;
  put_le64(b + EH_CONTENT_SIZE, h->content_size);
  put_le64(b + EH_STORED_SIZE, h->stored_size);
  put_le64(b + EH_DATA_SIZE, h->data_size);
  memcpy(b + EH_SHA256, h->sha256, sizeof h->sha256);
  put_le32(b + EH_MODE, h->mode);
  put_le64(b + EH_MTIME, static_cast<uint64_t>(h->mtime));
  put_le16(b + EH_CRC16, h->crc16);
  put_le32(b + EH_HEADER_CRC, crc32_compute(b, EH_HEADER_CRC));

  if (fwrite(b, 1, sizeof b, f) != sizeof b) return -1;
  if (fwrite(h->path, 1, len, f) != len) return -1;
  return 0;
}

int entry_header_read(FILE* f, EntryHeader* h) {
  clear(h);
  uint8_t b[ENTRY_HEADER_SIZE];
  if (fread(b, 1, 2, f) != 2) return -1;
  size_t len = get_le16(b + EH_PATH_LENGTH);
  if (len == 0) return 1;  // the end marker: nothing follows its two bytes
  if (fread(b + 2, 1, sizeof b - 2, f) != sizeof b - 2) return -1;
  if (crc32_compute(b, EH_HEADER_CRC) != get_le32(b + EH_HEADER_CRC)) return -1;

  h->method = b[EH_METHOD];
  h->bch_code_low = b[EH_CODE_LOW];
  h->flags = b[EH_FLAGS];
  h->bch_code_high = b[EH_CODE_HIGH];
  h->content_size = get_le64(b + EH_CONTENT_SIZE);
  h->stored_size = get_le64(b + EH_STORED_SIZE);
  h->data_size = get_le64(b + EH_DATA_SIZE);
  memcpy(h->sha256, b + EH_SHA256, sizeof h->sha256);
  h->mode = get_le32(b + EH_MODE);
  h->mtime = static_cast<int64_t>(get_le64(b + EH_MTIME));
  h->crc16 = get_le16(b + EH_CRC16);

  if (h->method > ENTRY_METHOD_MAX) return -1;
  if (h->flags & ENTRY_FLAG_BCH) {
    uint16_t id = static_cast<uint16_t>(h->bch_code_low | (h->bch_code_high << 8));
    if (!bch_code_by_id(id)) return -1;
  }

  MallocPtr<char> path(xmalloc(len + 1));
  if (fread(path.get(), 1, len, f) != len) return -1;
  path[len] = '\0';
  // The path is used as a C string from here on, so a zero byte inside it
  // ends it: the rules must judge the string that will be used ("..", 0, "x"
  // is ".."), not the stored bytes.
  if (!path_is_safe(path.get(), strnlen(path.get(), len))) return -1;
  h->path = path.release();
  return 0;
}

}  // namespace dunor
