// The refresh record: what a verified refresh proved about a file, kept in
// the file's extended attribute RECORD_ATTR_NAME, so that a later run can
// tell a file that changed without anyone writing it (its size and
// modification time as recorded, its digest not) from one that was written
// since (size or modification time differ), and can prove every window it
// reads against the digest the window had when it was last verified.
//
// Two forms of the value exist. The binary form (version 2) is the one
// written; the text form (version 1) of earlier releases is still read, and
// replaced by the binary form at the file's next verified refresh.
//
// Version 2, binary, every integer little-endian:
//   offset  bytes  field
//   0       2      "DR"
//   2       1      2, the version
//   3       1      bits 0-5: log2 of the window size W whose digests the
//                  record holds, 0 when it holds the whole digest only;
//                  bits 6-7: 0
//   4       32     SHA-256 of the file's whole content (holes as zeros)
//   36      1-10   size in bytes, unsigned LEB128 (7 bits a byte, low first)
//   ..      1-10   modification time, seconds: zigzag LEB128 (2n for n >= 0,
//                  -2n-1 for n < 0)
//   ..      4      modification time, nanoseconds, 0 to 999999999
//   ..      1-10   time of the refresh, seconds since 1970-01-01 00:00:00
//                  UTC: zigzag LEB128
//   ..      32*k   the digest of each window [iW, (i+1)W) of the content
//                  (the last one shorter), k = ceil(size / W) of them, when
//                  W is given and the file has more than one window; none
//                  otherwise (a file of one window has the whole digest as
//                  its window's). A window's digest is the SHA-256 of the
//                  SHA-256 digests, one after the other, of its blocks of
//                  W / 32 bytes (the last block shorter), so that the
//                  blocks of a window can be hashed at once
//   end-2   2      CRC-16/IBM-3740 of every byte before it
// Every LEB128 number is in its shortest form. A small file's record is at
// most 56 bytes, which ext4 keeps inside an inode of 256 bytes.
//
// Version 1, text, one line without a newline or a terminating NUL:
//
//   dunor-refresh-1 sha256=<64 hex> size=<n> mtime=<s>.<9 digits> refreshed=<t>
//
// fields in this order, separated by one blank each:
//   sha256     the SHA-256 of the file's bytes, 64 lowercase hex digits;
//   size       the size in bytes, a decimal number;
//   mtime      the modification time as the kernel gives it: st_mtim.tv_sec
//              as a decimal number (a minus sign before a time before 1970),
//              a dot, and st_mtim.tv_nsec as exactly nine digits;
//   refreshed  the time of the refresh in seconds since 1970-01-01 00:00:00
//              UTC, a decimal number (minus sign as for mtime).
// Numbers are written in their shortest form: no plus sign, no leading
// zeros, no "-0", and each fits a signed 64-bit integer.
//
// Each reader accepts exactly what its writer writes and nothing else: a
// value with a field missing, added, reordered or spelt otherwise, a wrong
// checksum, or a length other than its fields' is not a record.
//
// Everything here works on an open descriptor and takes its state in
// parameters. Only the print_* and report_* functions print.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "support/sha256.h"

namespace dunor {

// The extended attribute that holds a file's record.
inline constexpr const char RECORD_ATTR_NAME[] = "user.dunor.refresh";
// The version word every text record (version 1) starts with.
inline constexpr const char RECORD_VERSION[] = "dunor-refresh-1";
// The longest text value (every number at its longest); a longer value is
// not a text record. RECORD_VALUE_SIZE holds it and a NUL.
inline constexpr size_t RECORD_VALUE_MAX = 180;
inline constexpr size_t RECORD_VALUE_SIZE = RECORD_VALUE_MAX + 1;

// The binary form: its first bytes, its version, and its bounds.
inline constexpr unsigned char RECORD_MAGIC[2] = {'D', 'R'};
inline constexpr unsigned RECORD_BINARY_VERSION = 2;
// The longest binary value without window digests, and the most bytes a
// value with them may take: one with more windows is written with the
// whole digest only, so that it fits the one block that ext4 gives all of
// a file's attributes. A longer value read is not a record.
inline constexpr size_t RECORD_BINARY_BASE_MAX = 4 + 32 + 10 + 10 + 4 + 10 + 2;
inline constexpr size_t RECORD_BINARY_WINDOWS_MAX = 3072;
// The window sizes a record may name: 2^1 to 2^40 bytes.
inline constexpr unsigned RECORD_WINDOW_LOG2_MAX = 40;

using WindowDigest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

// One record, as stored.
struct RefreshRecord {
  char sha256[SHA256_HEX_SIZE];         // 64 lowercase hex digits and a NUL
  int64_t size;                         // bytes, not negative
  int64_t mtime_sec;                    // st_mtim.tv_sec
  int32_t mtime_nsec;                   // st_mtim.tv_nsec, 0 to 999999999
  int64_t refreshed;                    // seconds since 1970-01-01 00:00:00 UTC
  int version = RECORD_BINARY_VERSION;  // 1 for a text record read
  // The window size whose digests the record holds (a power of two), 0 for
  // the whole digest only (always so for version 1).
  uint64_t window_bytes = 0;
  // The digest of each window when the file has more than one; empty
  // otherwise.
  std::vector<WindowDigest> windows;
};

// The number of windows of `window` bytes in a file of `size` bytes: at
// least 1, so that an empty file has one (empty) window.
uint64_t record_window_count(uint64_t size, uint64_t window);

// The blocks of a window of `window_bytes`, whose digests make the
// window's: a 32nd of it (at least 1 byte).
uint64_t record_block_bytes(uint64_t window_bytes);

// The digest of a window of `length` bytes at `data` as a record of windows
// of `window_bytes` keeps it (see the layout above): the straightforward
// form.
WindowDigest record_window_digest_of(const uint8_t* data, uint64_t length, uint64_t window_bytes);

// The same digest taken from the window's bytes as they come, in order.
class RecordWindowHasher {
 public:
  explicit RecordWindowHasher(uint64_t window_bytes);
  void update(const uint8_t* data, size_t length);
  // The digest of everything given since construction or the last finish.
  WindowDigest finish();

 private:
  uint64_t block_;
  uint64_t in_block_ = 0;  // bytes of the current block taken in
  Sha256Context block_ctx_;
  Sha256Context list_ctx_;  // the block digests so far
};

// The record of a verified refresh: `sha256_hex` (64 hex digits) of the
// bytes verified, size and modification time from `st`, and `refreshed`;
// the whole digest only.
RefreshRecord record_make(const char* sha256_hex, const struct stat& st, time_t refreshed);

// The same with the digests of the file's windows of `window_bytes` (a power
// of two): `windows` holds record_window_count of them; for a file of one
// window the whole digest is its window's and `windows` is not kept.
RefreshRecord record_make_windows(const char* sha256_hex, const struct stat& st, time_t refreshed,
                                  uint64_t window_bytes, std::vector<WindowDigest> windows);

// Whether `record` proves each window of `window_bytes` of a file of its
// size: it names that window size and holds a digest for every window (or
// the file has one window, whose digest is the whole one).
bool record_proves_windows(const RefreshRecord& record, uint64_t window_bytes);

// The digest `record` holds for window `index` (record_proves_windows must
// be true).
WindowDigest record_window_digest(const RefreshRecord& record, uint64_t index);

// The whole digest of `record` as 32 bytes: the digest of a file of one
// window, whatever window size the record names.
WindowDigest record_whole_digest(const RefreshRecord& record);

// Writes the text value (version 1) of `record` to `out` (RECORD_VALUE_SIZE
// bytes) with a terminating NUL and returns its length (without the NUL).
// A record outside its ranges (negative size, nanoseconds outside
// 0..999999999, a digest that is not 64 lowercase hex digits) is not
// written: returns -1. Window digests have no text form.
int record_format(const RefreshRecord& record, char out[RECORD_VALUE_SIZE]);

// Parses the `length` bytes at `value` as a text record (no NUL needed; a
// NUL among them makes the value unparsable). Returns 0 with *record set
// (version 1, no windows), or -1 when the bytes are not exactly a record as
// record_format writes it; *record is then untouched.
int record_parse(const char* value, size_t length, RefreshRecord* record);

// The binary value (version 2) of `record`: appended to `out` (cleared
// first). Returns 0, or -1 for a record outside its ranges (as for
// record_format, or a window size that is not a power of two within
// RECORD_WINDOW_LOG2_MAX, or window digests whose count is not the file's).
int record_encode(const RefreshRecord& record, std::vector<uint8_t>& out);

// Parses `length` bytes as a binary record. Returns 0 with *record set, or
// -1 when the bytes are not exactly a value record_encode writes (wrong
// magic, version, flags, checksum, length or a number not in its shortest
// form); *record is then untouched.
int record_decode(const uint8_t* value, size_t length, RefreshRecord* record);

// Results of record_read.
enum RecordReadResult : int {
  RECORD_READ_ERROR = -1,  // the attribute could not be read; errno says why
  RECORD_FOUND = 0,        // a record was read and parsed into *record
  RECORD_ABSENT = 1,       // the file has no record (ENODATA)
  RECORD_UNPARSABLE = 2,   // a value that is not a record (garbage, cut
                           // short, unknown version, a wrong checksum,
                           // overlong): a damaged record, reported, proving
                           // nothing, and replaced
  RECORD_UNSUPPORTED = 3,  // the file system keeps no user extended
                           // attributes (ENOTSUP / EOPNOTSUPP)
};

// Reads the record of the file open on `fd` (any access mode; reading the
// attribute changes none of the file's times). *record is set only on
// RECORD_FOUND; *length (when not null) on RECORD_FOUND and
// RECORD_UNPARSABLE, to the value's length in bytes (0 when the length of
// an overlong value cannot be had).
RecordReadResult record_read(int fd, RefreshRecord* record, size_t* length = nullptr);

// Results of record_write.
enum RecordWriteResult : int {
  RECORD_WRITE_FAILED = -1,  // not stored; errno says why (EPERM, ENOSPC,
                             // EDQUOT, EROFS, EIO, ...)
  RECORD_WRITTEN = 0,        // stored; the file's change time moved, nothing else
  RECORD_NOT_SUPPORTED = 1,  // the file system keeps no user extended
                             // attributes (ENOTSUP / EOPNOTSUPP): not stored
};

// Stores `record` in its binary form as the file's record, replacing any
// value there, on the file open on `fd`. A record whose value with window
// digests would pass RECORD_BINARY_WINDOWS_MAX, or that the file system
// refuses for its size (E2BIG, ENOSPC, ERANGE), is stored with the whole
// digest only. A record that record_encode refuses fails with EINVAL.
RecordWriteResult record_write(int fd, const RefreshRecord& record);

// The end of a success line when a verified refresh could not store its
// record: " (no record: REASON)" with the strerror text of `err`, e.g.
// " (no record: No space left on device)". Written to `out` with a NUL,
// cut to fit `size` bytes. RECORD_SUFFIX_SIZE holds every such text.
inline constexpr size_t RECORD_SUFFIX_SIZE = 160;
void record_no_record_suffix(int err, char* out, size_t size);
// The end of the success line of --accept when it replaced a record that
// the file contradicted (size and modification time as recorded, digest
// not): "; record replaced (was sha256 HEX)" with the record's digest,
// written to `out` as record_no_record_suffix does.
void record_replaced_suffix(const RefreshRecord& replaced, char* out, size_t size);

// How a file as it is now compares with its record.
enum RecordVerdict : int {
  RECORD_MATCHES = 0,        // size, modification time and digest as recorded
  RECORD_SILENT_CHANGE = 1,  // size and modification time as recorded, digest
                             // not: the file changed without being written
  RECORD_MODIFIED = 2,       // size or modification time differ: the file was
                             // written since; the record is out of date
  RECORD_NONE = 3,           // no record to compare with
};

// The verdict on a file whose status is `st` and whose bytes have the digest
// `sha256_hex` (64 hex digits), against `record` (null: no record).
RecordVerdict record_compare(const RefreshRecord* record, const struct stat& st,
                             const char* sha256_hex);

// Whether a refresh with --older-than=`days` has to refresh the file now.
// Not due only when `record` (null: none) still describes the file (size
// and modification time as in `st`) and its refresh lies less than `days`
// whole days of 86400 seconds before `now`: 0 <= now - refreshed <
// days * 86400. A record from the future (a clock set back) is due, and so
// is everything when `days` is 0 or less.
bool record_refresh_due(const RefreshRecord* record, const struct stat& st, time_t now,
                        long long days);

// The date of a record in messages, in UTC: "2026-12-25 15:49:41 UTC"
// (year, month, day, hours, minutes, seconds). A time the calendar
// functions cannot render is written "@<seconds> UTC". Written to `out` with
// a NUL.
inline constexpr size_t RECORD_DATE_SIZE = 64;
void record_date(int64_t seconds, char out[RECORD_DATE_SIZE]);

// The messages that speak of records. Diagnostics go to standard error with
// the program name first, result lines to standard output; the note goes
// to standard error as the tool's other notes do, without the name. PATH is
// printed as given: the caller passes the name as the tool prints it
// (quote_name, names.h), as it does to the refresh.
//
// Standard error:
//   "<prog>: PATH changed since its refresh of DATE without being modified;
//    not rewritten\n  sha256 recorded: HEX\n  sha256 now:      HEX\n"
//   (one line, then the two digests on lines of their own). A check prints
//   it too: it writes nothing either.
void report_silent_change(const char* path, const RefreshRecord& record, const char* sha256_now);
//   "  (if the file was restored on purpose: <prog> --accept PATH)\n"
//   the last line of a refresh's refusal of a file changed without being
//   modified (not of a check's report: a check changes nothing).
void report_accept_hint(const char* path);
//   "<prog>: PATH has a damaged refresh record (N bytes that are not a
//    record)\n" ("1 byte that is not a record"): a check's verdict on a
//   file whose value is not a record.
void report_record_damaged(const char* path, size_t length);
//   "note: PATH has a damaged refresh record (N bytes that are not a
//    record); it is proven as a file without one and its record replaced\n"
//   a refresh's note before it goes on without the record.
void note_record_damaged(const char* path, size_t length);
//   "<prog>: PATH read differently twice; not rewritten\n"
void report_read_twice(const char* path);
//   "<prog>: cannot read the record of PATH: REASON\n" (errno `err`)
void report_record_unreadable(const char* path, int err);
//   "note: PATH is on a file system without user extended attributes; no
//    records are read or written there\n"
void report_records_unsupported(const char* path);

// What a run (one file, or a whole walk) remembers from file to file about
// records: whether the note of report_records_unsupported was printed, so
// that a run prints it once, not once per file. Starts false; one per run,
// owned by the caller.
struct RecordNotes {
  bool unsupported_noted = false;
};
// report_records_unsupported(path), unless `notes` says it was printed.
void note_records_unsupported(const char* path, RecordNotes* notes);

// Standard output:
//   "PATH: N bytes, sha256 HEX, matches its record of DATE\n"
void print_check_matches(const char* path, long long size, const char* sha256_hex,
                         const RefreshRecord& record);
//   "PATH: N bytes, sha256 HEX, no record\n"
void print_check_no_record(const char* path, long long size, const char* sha256_hex);
//   "PATH: N bytes, sha256 HEX, modified since its record of DATE\n"
void print_check_modified(const char* path, long long size, const char* sha256_hex,
                          const RefreshRecord& record);
//   "skipped (refreshed DATE): PATH\n"
void print_skipped_recent(const char* path, const RefreshRecord& record);

// The attribute calls, passed in so that tests can make them fail with any
// errno. Not for use outside tests: the tool goes through record_read and
// record_write, which pass ::fgetxattr and ::fsetxattr.
namespace record_detail {

using GetAttrFn = ssize_t (*)(int fd, const char* name, void* value, size_t size);
using SetAttrFn = int (*)(int fd, const char* name, const void* value, size_t size, int flags);

RecordReadResult record_read_with(GetAttrFn get, int fd, RefreshRecord* record,
                                  size_t* length = nullptr);
RecordWriteResult record_write_with(SetAttrFn set, int fd, const RefreshRecord& record);

}  // namespace record_detail
}  // namespace dunor
