// The archive file format: a 16-byte archive header, the entries, and a
// 2-byte end marker that is the last thing in the file.
//
//   archive header   "DUNR", version 5, reserved 0, archive_param (le32),
//                    six reserved zero bytes
//   entry            80-byte entry header sealed by a CRC-32, path_length
//                    path bytes, stored_size payload bytes
//   end marker       two zero bytes: a path_length of 0 where the next entry
//                    header would begin
//
// All integers are little-endian and unaligned. The header operations work
// at the stream's current position, leave it just behind what they read or
// wrote, and print nothing: they report by their results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace dunor {

inline constexpr uint8_t ARCHIVE_VERSION = 5;
inline constexpr size_t ARCHIVE_HEADER_SIZE = 16;
inline constexpr char ARCHIVE_MAGIC[4] = {'D', 'U', 'N', 'R'};
inline constexpr size_t ENTRY_HEADER_SIZE = 80;
inline constexpr size_t ENTRY_PATH_MAX = 65535;
inline constexpr size_t END_MARKER_SIZE = 2;
inline constexpr uint8_t ENTRY_METHOD_MAX = 9;
inline constexpr uint8_t ENTRY_FLAG_DIR = 0x02;
inline constexpr uint8_t ENTRY_FLAG_BCH = 0x04;

// One entry header in memory. For writing the caller fills it; after a
// successful entry_header_read the record owns path and the caller frees it.
// path_length is derived from path and header_crc is computed on writing and
// checked on reading, so neither is kept.
struct EntryHeader {
  char* path;             // relative path, '/' as separator, zero-terminated
  uint8_t method;         // compression level 0 to 9; 0: stored uncompressed
  uint8_t bch_code_low;   // bits 0 to 7 of the BCH code id
  uint8_t flags;          // ENTRY_FLAG_DIR, ENTRY_FLAG_BCH; other bits carried
  uint8_t bch_code_high;  // bits 8 to 15 of the BCH code id
  uint64_t content_size;  // length of the content
  uint64_t stored_size;   // length of the payload behind the path
  uint64_t data_size;     // length before BCH protection
  uint8_t sha256[32];     // SHA-256 of the content
  uint32_t mode;          // permission bits
  int64_t mtime;          // seconds since 1970-01-01 00:00:00 UTC
  uint16_t crc16;         // CRC-16 of the data_size bytes before protection
};

// Writes the 16-byte archive header in one call: "DUNR", version, a zero
// byte, archive_param, six zero bytes. Returns the byte count the stream
// reports; 16 means success.
size_t archive_header_write(FILE* f, uint32_t archive_param, uint8_t version);

// Reads 16 bytes. 0: accepted, *archive_param set. -1: fewer than 16 bytes
// or wrong magic. -2: magic right but version not 5. archive_param is only
// stored on 0.
int archive_header_read(FILE* f, uint32_t* archive_param);

// As archive_header_read, and stores the version byte whenever the magic was
// right (also on -2).
int archive_header_read_version(FILE* f, int* version, uint32_t* archive_param);

// Writes the 80-byte header (path_length from strlen(path), CRC-32 of bytes 0
// to 75 in bytes 76 to 79) and the path bytes. 0: written. -1: a null or
// empty path or one longer than 65535 bytes (nothing written), or a short
// write. An empty path is refused because it would read back as the end
// marker.
int entry_header_write(FILE* f, const EntryHeader* h);

// Reads one entry header and its path. 0: read and accepted, the record owns
// h->path. 1: the end marker (exactly 2 bytes read). -1: a short read, a bad
// CRC-32, method above 9, ENTRY_FLAG_BCH with a code id missing from the code
// table, or an unsafe path; h->path is then null. The stream is left wherever
// the failing read left it.
//
// A stored path is used up to its first zero byte, and the path rules apply
// to that string: absolute paths and ".." components are refused.
int entry_header_read(FILE* f, EntryHeader* h);

}  // namespace dunor
