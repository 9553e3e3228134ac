// The refresh record: its text form, the attribute calls, the comparison
// with a file as it is now, and the messages that speak of it.
//
// The parser is a strict reader of the one form record_format writes: it
// walks the value left to right, literal by literal and field by field, and
// accepts it only when the last field ends exactly at the end of the value.
// So a value parses if and only if it is the formatted text of the record it
// parses to.
#include "record.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "archive/checksum.h"
#include "support/support.h"

namespace dunor {
namespace {

// Uppercase is refused, so a digest has a single spelling. The parser's promise that a value is
// exactly the formatted text of its record rests on this, and so does the plain strcmp in
// record_compare.
bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Checks for 64 digits and then the NUL. A shorter string stops the loop at its own NUL, which is
// not a hex digit, so nothing past its end is read.
bool is_digest_text(const char* hex) {
  for (size_t i = 0; i < SHA256_HEX_SIZE - 1; ++i) {
    if (!is_lower_hex(hex[i])) return false;
  }
  return hex[SHA256_HEX_SIZE - 1] == '\0';
}

// A read position in the value being parsed.
struct Cursor {
  const char* at;
  const char* end;
};

// The bytes left are compared with the literal's length before memcmp runs, so a value that ends
// early fails without being read past its end. The cursor moves only on success.
bool take_literal(Cursor& c, const char* literal) {
  const size_t n = strlen(literal);
  if (static_cast<size_t>(c.end - c.at) < n || memcmp(c.at, literal, n) != 0) return false;
  c.at += n;
  return true;
}

// A decimal number in its shortest form, with a minus sign only when
// `signed_ok` and the number is not 0, that fits a signed 64-bit integer.
bool take_number(Cursor& c, bool signed_ok, int64_t* out) {
  bool negative = false;
  if (signed_ok && c.at < c.end && *c.at == '-') {
    negative = true;
    ++c.at;
  }
  const char* digits = c.at;
  // The negative side reaches one further than the positive: 2^63 against 2^63 - 1. The magnitude
  // is kept unsigned because 2^63, the magnitude of INT64_MIN, has no positive signed form.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  while (c.at < c.end && *c.at >= '0' && *c.at <= '9') {
    const unsigned digit = static_cast<unsigned>(*c.at - '0');
    // Tests for overflow before the multiplication. With the positive limit 9223372036854775807
    // and magnitude 922337203685477580, a next digit 7 gives (limit - 7) / 10 = 922337203685477580
    // and passes, while 8 gives 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
    ++c.at;
  }
  const size_t count = static_cast<size_t>(c.at - digits);
  // Refuses a field without digits, leading zeros such as "007", and "-0". Each would be a second
  // spelling of a number, or none, which record_format does not write.
  if (count == 0 || (digits[0] == '0' && count > 1) || (negative && magnitude == 0)) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// On a bad digit `out` is left partly filled. That does no harm in record_parse, which reads into
// a local record and drops it on failure.
bool take_digest(Cursor& c, char out[SHA256_HEX_SIZE]) {
  const size_t n = SHA256_HEX_SIZE - 1;
  if (static_cast<size_t>(c.end - c.at) < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!is_lower_hex(c.at[i])) return false;
    out[i] = c.at[i];
  }
  out[n] = '\0';
  c.at += n;
  return true;
}

// Exactly nine decimal digits.
bool take_nanoseconds(Cursor& c, int32_t* out) {
  // With nine bytes known to be there, the loop needs no end check. The largest value, 999999999,
  // fits an int32_t, so the sum cannot overflow and needs no range check afterwards.
  if (c.end - c.at < 9) return false;
  int32_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (c.at[i] < '0' || c.at[i] > '9') return false;
    value = value * 10 + (c.at[i] - '0');
  }
  c.at += 9;
  *out = value;
  return true;
}

// The two names are one number on Linux, but POSIX lets them differ, so both are tested.
bool is_unsupported(int err) {
  return err == ENOTSUP || err == EOPNOTSUPP;
}

// Expects a lowercase hex digit and does not check for one: digits sort below letters in ASCII, so
// 'b' gives 11, but any other character gives a meaningless number. Callers need text that
// is_digest_text would accept.
int hex_value(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

// The 32 bytes of a digest given as 64 lowercase hex digits.
void digest_from_hex(const char* hex, uint8_t out[SHA256_DIGEST_SIZE]) {
  // Two characters make one byte, the high half first: "a3" becomes 10 << 4 | 3 = 163.
  for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i)
    out[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
}

// Appends `n` bytes a byte at a time (the compiler's range checks see
// through no copy of a small array into a growing vector).
void put_bytes(std::vector<uint8_t>& out, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(bytes[i]);
}

// Writes seven bits a byte, lowest first, with the high bit set on every byte but the last. 300
// leaves low bits 0x2c and the rest 2, so it is written 0xac 0x02. The do-while makes 0 take one
// byte rather than none.
void put_leb128(std::vector<uint8_t>& out, uint64_t value) {
  do {
    const uint8_t low = value & 0x7f;
    value >>= 7;
    out.push_back(value ? (low | 0x80) : low);
  } while (value);
}

// Folds the sign into the lowest bit so that times near 0 stay short on either side: 1 becomes 2,
// -1 becomes 1, -2 becomes 3. The complement is used instead of a negation because INT64_MIN
// cannot be negated in a signed 64-bit integer.
uint64_t zigzag(int64_t n) {
  return n >= 0 ? static_cast<uint64_t>(n) << 1 : ((~static_cast<uint64_t>(n)) << 1) | 1;
}

// The inverse of zigzag: an odd number is halved and complemented, so 3 gives ~1 = -2, and an even
// one is just halved, so 4 gives 2.
int64_t unzigzag(uint64_t z) {
  return (z & 1) ? static_cast<int64_t>(~(z >> 1)) : static_cast<int64_t>(z >> 1);
}

// A read position in a binary value.
struct ByteCursor {
  const uint8_t* at;
  const uint8_t* end;
};

// An unsigned LEB128 number in its shortest form that fits 64 bits.
bool take_leb128(ByteCursor& c, uint64_t* out) {
  uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (c.at == c.end) return false;
    const uint8_t byte = *c.at++;
    const uint64_t bits = byte & 0x7f;
    // The tenth byte starts at bit 63 and has room for a single bit. Anything above 1 would be
    // shifted out silently, and two different byte strings would then read as the same number.
    if (shift == 63 && bits > 1) return false;
    value |= bits << shift;
    if (!(byte & 0x80)) {
      if (byte == 0 && shift > 0) return false;  // not the shortest form
      *out = value;
      return true;
    }
  }
  // Reached when a tenth byte still announces another one, which no 64-bit number needs.
  return false;
}

bool take_bytes(ByteCursor& c, void* out, size_t n) {
  if (static_cast<size_t>(c.end - c.at) < n) return false;
  memcpy(out, c.at, n);
  c.at += n;
  return true;
}

// w & (w - 1) clears the lowest set bit, so it is 0 only when there was at most one. A window of 1
// byte is refused because its log2, 0, is the header's mark for a record without windows.
bool is_power_of_two_window(uint64_t w) {
  return w >= 2 && (w & (w - 1)) == 0 && w <= (uint64_t{1} << RECORD_WINDOW_LOG2_MAX);
}

// The count of trailing zero bits is the log2 only for a power of two, and the builtin is
// undefined for 0. record_encode calls it after checking the first and only for a window size that
// is not 0.
unsigned log2_of(uint64_t w) {
  return static_cast<unsigned>(__builtin_ctzll(w));
}

// How many window digests a record of `size` bytes with windows of `window`
// bytes holds: none for the whole digest only or a file of one window.
uint64_t kept_windows(uint64_t size, uint64_t window) {
  if (window == 0) return 0;
  // With windows of 64 bytes, a file of 100 bytes keeps 2 digests. One of 64 bytes has a single
  // window and keeps 0, since the whole digest stands for it.
  const uint64_t count = record_window_count(size, window);
  return count > 1 ? count : 0;
}

// Covers the fields both forms share. The window size and the number of digests are checked apart,
// in record_encode.
bool ranges_ok(const RefreshRecord& record) {
  return is_digest_text(record.sha256) && record.size >= 0 && record.mtime_nsec >= 0 &&
         record.mtime_nsec <= 999999999;
}

}  // namespace

uint64_t record_block_bytes(uint64_t window_bytes) {
  // Windows below 32 bytes would divide to 0, and a block of 0 bytes would keep the loop in
  // record_window_digest_of from advancing. A window of 16 bytes gets blocks of 1, one of 1048576
  // gets blocks of 32768.
  return std::max<uint64_t>(window_bytes / 32, 1);
}

WindowDigest record_window_digest_of(const uint8_t* data, uint64_t length, uint64_t window_bytes) {
  // The block size comes from the nominal window, not from `length`, so a short last window is cut
  // like the others. With windows of 64 bytes the block is 2, and a last window of 5 bytes is
  // hashed as blocks of 2, 2 and 1.
  const uint64_t block = record_block_bytes(window_bytes);
  Sha256Context list;
  sha256_init(&list);
  for (uint64_t at = 0; at < length; at += block) {
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(data + at, static_cast<size_t>(std::min(block, length - at)), digest);
    sha256_update(&list, digest, sizeof digest);
  }
  WindowDigest out;
  sha256_final(&list, out.data());
  return out;
}

RecordWindowHasher::RecordWindowHasher(uint64_t window_bytes)
    : block_(record_block_bytes(window_bytes)) {
  sha256_init(&block_ctx_);
  sha256_init(&list_ctx_);
}

void RecordWindowHasher::update(const uint8_t* data, size_t length) {
  while (length > 0) {
    // Takes no more than the current block still lacks. A full block is closed at once below, so
    // in_block_ is less than block_ here, n is at least 1 and the loop ends.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, block_ - in_block_));
    sha256_update(&block_ctx_, data, n);
    data += n;
    length -= n;
    in_block_ += n;
    // Closing the block as soon as it is full makes the result independent of how the caller
    // splits the bytes over its calls to update.
    if (in_block_ == block_) {
      uint8_t digest[SHA256_DIGEST_SIZE];
      sha256_final(&block_ctx_, digest);
      sha256_update(&list_ctx_, digest, sizeof digest);
      sha256_init(&block_ctx_);
      in_block_ = 0;
    }
  }
}

WindowDigest RecordWindowHasher::finish() {
  // Only a started block is added. When the bytes ended on a block boundary, hashing an empty
  // block here would give a digest other than that of record_window_digest_of.
  if (in_block_ > 0) {
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(&block_ctx_, digest);
    sha256_update(&list_ctx_, digest, sizeof digest);
  }
  WindowDigest out;
  sha256_final(&list_ctx_, out.data());
  // Both contexts and the count start afresh, so one hasher can serve window after window of the
  // same size.
  sha256_init(&block_ctx_);
  sha256_init(&list_ctx_);
  in_block_ = 0;
  return out;
}

uint64_t record_window_count(uint64_t size, uint64_t window) {
  if (window == 0 || size == 0) return 1;
  // Rounds up without adding to `size`, which could overflow: 100 bytes in windows of 64 give 1 +
  // 1 = 2, and 128 give 2 + 0.
  return size / window + (size % window != 0);
}

bool record_proves_windows(const RefreshRecord& record, uint64_t window_bytes) {
  // A negative size must be turned away before the cast below, which would make it a huge unsigned
  // one.
  if (record.window_bytes == 0 || record.window_bytes != window_bytes || record.size < 0)
    return false;
  // For a file of one window both sides are 0, so a record that names the window size proves it
  // with no window digest of its own.
  return record.windows.size() == kept_windows(static_cast<uint64_t>(record.size), window_bytes);
}

WindowDigest record_whole_digest(const RefreshRecord& record) {
  WindowDigest whole;
  digest_from_hex(record.sha256, whole.data());
  return whole;
}

WindowDigest record_window_digest(const RefreshRecord& record, uint64_t index) {
  // No window digests means the file is a single window, and `index` is ignored. Otherwise `index`
  // must be less than windows.size(), as it is not checked.
  if (record.windows.empty()) {
    WindowDigest whole;
    digest_from_hex(record.sha256, whole.data());
    return whole;
  }
  return record.windows[index];
}

RefreshRecord record_make_windows(const char* sha256_hex, const struct stat& st, time_t refreshed,
                                  uint64_t window_bytes, std::vector<WindowDigest> windows) {
  RefreshRecord r = record_make(sha256_hex, st, refreshed);
  r.window_bytes = window_bytes;
  // A lone digest is dropped to keep the form kept_windows defines. record_encode refuses a record
  // that holds exactly one window digest.
  if (windows.size() > 1) r.windows = std::move(windows);
  return r;
}

int record_encode(const RefreshRecord& record, std::vector<uint8_t>& out) {
  // All checks come before the first byte is written, so a refused record leaves `out` empty
  // rather than half filled.
  out.clear();
  if (!ranges_ok(record)) return -1;
  if (record.window_bytes != 0 && !is_power_of_two_window(record.window_bytes)) return -1;
  const uint64_t size = static_cast<uint64_t>(record.size);
  // The reader works out the number of digests from size and window size, as the value does not
  // store it. A record whose count disagreed could not be read back.
  if (record.windows.size() != kept_windows(size, record.window_bytes)) return -1;
  out.reserve(RECORD_BINARY_BASE_MAX + record.windows.size() * SHA256_DIGEST_SIZE);
  put_bytes(out, RECORD_MAGIC, 2);
  out.push_back(static_cast<uint8_t>(RECORD_BINARY_VERSION));
  // The window size is stored as its exponent, 20 for 1048576 bytes, with 0 for none.
  out.push_back(static_cast<uint8_t>(record.window_bytes ? log2_of(record.window_bytes) : 0));
  uint8_t digest[SHA256_DIGEST_SIZE];
  digest_from_hex(record.sha256, digest);
  put_bytes(out, digest, sizeof digest);
  put_leb128(out, size);
  put_leb128(out, zigzag(record.mtime_sec));
  uint8_t nsec[4];
  put_le32(nsec, static_cast<uint32_t>(record.mtime_nsec));
  put_bytes(out, nsec, sizeof nsec);
  put_leb128(out, zigzag(record.refreshed));
  for (const WindowDigest& w : record.windows) put_bytes(out, w.data(), w.size());
  uint8_t crc[2];
  // The checksum covers everything appended so far, so it has to stay last: a field added after it
  // would be neither protected nor expected by record_decode.
  put_le16(crc, crc16_compute(out.data(), out.size()));
  put_bytes(out, crc, sizeof crc);
  return 0;
}

int record_decode(const uint8_t* value, size_t length, RefreshRecord* record) {
  // Keeps length - 2 from wrapping around on a tiny value. The exact length is settled further
  // down, by the field readers and the count of digests.
  if (length < 4 + SHA256_DIGEST_SIZE + 2 + 4 + 2) return -1;
  if (get_le16(value + length - 2) != crc16_compute(value, length - 2)) return -1;
  ByteCursor c{value, value + length - 2};
  uint8_t head[4];
  // The limit on the fourth byte also refuses a value with bit 6 or 7 set, as that is at least 64
  // and the limit is 40.
  if (!take_bytes(c, head, 4) || head[0] != RECORD_MAGIC[0] || head[1] != RECORD_MAGIC[1] ||
      head[2] != RECORD_BINARY_VERSION || head[3] > RECORD_WINDOW_LOG2_MAX)
    return -1;
  // Fields go into a local record, and *record is assigned only once everything has passed, so a
  // failure leaves the caller's record as it was.
  RefreshRecord r{};
  r.version = RECORD_BINARY_VERSION;
  r.window_bytes = head[3] ? uint64_t{1} << head[3] : 0;
  uint8_t digest[SHA256_DIGEST_SIZE];
  uint64_t size = 0, mtime = 0, refreshed = 0;
  uint8_t nsec[4];
  if (!take_bytes(c, digest, sizeof digest) || !take_leb128(c, &size) || !take_leb128(c, &mtime) ||
      !take_bytes(c, nsec, 4) || !take_leb128(c, &refreshed))
    return -1;
  // The size is read as unsigned but kept as int64_t, so one above INT64_MAX would turn negative.
  if (size > static_cast<uint64_t>(INT64_MAX) || get_le32(nsec) > 999999999) return -1;
  // The digests left must be exactly the file's count of them (compared as
  // a count: the count's bytes may pass 64 bits).
  const uint64_t count = kept_windows(size, r.window_bytes);
  const uint64_t left = static_cast<uint64_t>(c.end - c.at);
  // Three windows need exactly 96 bytes here. The test also bounds the resize below by the bytes
  // really present: a size that claims billions of windows fails before memory is asked for.
  if (left % SHA256_DIGEST_SIZE != 0 || left / SHA256_DIGEST_SIZE != count) return -1;
  r.windows.resize(static_cast<size_t>(count));
  for (WindowDigest& w : r.windows) (void)take_bytes(c, w.data(), w.size());
  sha256_render_hex(digest, r.sha256);
  r.size = static_cast<int64_t>(size);
  r.mtime_sec = unzigzag(mtime);
  r.mtime_nsec = static_cast<int32_t>(get_le32(nsec));
  r.refreshed = unzigzag(refreshed);
  *record = std::move(r);
  return 0;
}

RefreshRecord record_make(const char* sha256_hex, const struct stat& st, time_t refreshed) {
  RefreshRecord r{};
  r.version = RECORD_BINARY_VERSION;
  // Copies 64 characters unchecked, so `sha256_hex` must have that many. Text that is not
  // lowercase hex is caught later, when record_encode or record_format refuses the record.
  memcpy(r.sha256, sha256_hex, SHA256_HEX_SIZE - 1);
  r.sha256[SHA256_HEX_SIZE - 1] = '\0';
  r.size = st.st_size;
  r.mtime_sec = st.st_mtim.tv_sec;
  r.mtime_nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  r.refreshed = refreshed;
  return r;
}

int record_format(const RefreshRecord& record, char out[RECORD_VALUE_SIZE]) {
  if (!is_digest_text(record.sha256) || record.size < 0 || record.mtime_nsec < 0 ||
      record.mtime_nsec > 999999999) {
    return -1;
  }
  const int n =
      snprintf(out, RECORD_VALUE_SIZE,
               "%s sha256=%s size=%" PRId64 " mtime=%" PRId64 ".%09" PRId32 " refreshed=%" PRId64,
               RECORD_VERSION, record.sha256, record.size, record.mtime_sec, record.mtime_nsec,
               record.refreshed);
  // snprintf returns the length the whole text would have, so a cut text shows as a number too
  // large. The longest record just fits: 96 bytes for version word, labels, digest and dot come
  // with 19 + 20 + 9 + 20 digits and signs and 12 more for the later labels' remainder.
  return n > 0 && static_cast<size_t>(n) <= RECORD_VALUE_MAX ? n : -1;
}

int record_parse(const char* value, size_t length, RefreshRecord* record) {
  if (length > RECORD_VALUE_MAX) return -1;
  Cursor c{value, value + length};
  RefreshRecord r{};
  // The chain stops at the first field that fails, and its order is the order of the fields. The
  // last test refuses trailing bytes, a newline included.
  const bool ok = take_literal(c, RECORD_VERSION) && take_literal(c, " sha256=") &&
                  take_digest(c, r.sha256) && take_literal(c, " size=") &&
                  take_number(c, false, &r.size) && take_literal(c, " mtime=") &&
                  take_number(c, true, &r.mtime_sec) && take_literal(c, ".") &&
                  take_nanoseconds(c, &r.mtime_nsec) && take_literal(c, " refreshed=") &&
                  take_number(c, true, &r.refreshed) && c.at == c.end;
  if (!ok) return -1;
  // A new record starts out as version 2 by its default initializer, so the text form has to be
  // marked here.
  r.version = 1;
  *record = r;
  return 0;
}

namespace record_detail {

namespace {

// The length of a value too long for the buffer, asked of the file system
// (0 when it cannot be had); errno is kept.
size_t overlong_length(GetAttrFn get, int fd) {
  // The second call may overwrite errno with a reason of its own, hence the copy.
  const int err = errno;
  ssize_t n;
  do {
    n = get(fd, RECORD_ATTR_NAME, nullptr, 0);
  } while (n < 0 && errno == EINTR);
  errno = err;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

RecordReadResult record_read_with(GetAttrFn get, int fd, RefreshRecord* record,
                                  size_t* length_out) {
  // One byte more than the longest record, so that a longer value is seen
  // as such rather than cut to a record's length.
  std::vector<uint8_t> value(RECORD_BINARY_WINDOWS_MAX + 1);
  ssize_t n;
  do {
    n = get(fd, RECORD_ATTR_NAME, value.data(), value.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == ENODATA) return RECORD_ABSENT;
    if (errno == ERANGE) {  // longer than any record
      if (length_out) *length_out = overlong_length(get, fd);
      return RECORD_UNPARSABLE;
    }
    if (is_unsupported(errno)) return RECORD_UNSUPPORTED;
    return RECORD_READ_ERROR;
  }
  const size_t length = static_cast<size_t>(n);
  if (length_out) *length_out = length;
  // The buffer has one byte to spare, so a value of 3073 bytes is read without ERANGE and has to
  // be refused here.
  if (length > RECORD_BINARY_WINDOWS_MAX) return RECORD_UNPARSABLE;
  // The first two bytes choose the form. A text record starts with a lowercase 'd', so it cannot
  // be taken for a binary one. A value with the magic that fails to decode is damaged and is not
  // tried as text.
  if (length >= 2 && value[0] == RECORD_MAGIC[0] && value[1] == RECORD_MAGIC[1])
    return record_decode(value.data(), length, record) == 0 ? RECORD_FOUND : RECORD_UNPARSABLE;
  return record_parse(reinterpret_cast<const char*>(value.data()), length, record) == 0
             ? RECORD_FOUND
             : RECORD_UNPARSABLE;
}

namespace {

// Errors that a shorter value may get around. Others, such as EPERM, would meet the shorter value
// as well and are reported as they are.
bool too_large_for_the_file_system(int err) {
  return err == E2BIG || err == ENOSPC || err == ERANGE;
}

}  // namespace

RecordWriteResult record_write_with(SetAttrFn set, int fd, const RefreshRecord& record) {
  std::vector<uint8_t> value;
  if (record_encode(record, value) != 0) {
    // record_encode does not set errno, while the caller reads it to learn the reason for
    // RECORD_WRITE_FAILED.
    errno = EINVAL;
    return RECORD_WRITE_FAILED;
  }
  // The record again with the whole digest only, where the windows' do not
  // fit.
  auto whole_only = [&] {
    // Both window fields are cleared together, since digests without a window size, or the reverse
    // for a file of several windows, would be refused by record_encode. The copy has no windows,
    // so the nested call cannot fall back again.
    RefreshRecord whole = record;
    whole.windows.clear();
    whole.window_bytes = 0;
    return record_write_with(set, fd, whole);
  };
  const bool has_windows = !record.windows.empty();
  // Without digests a value takes 45 to 72 bytes and each digest adds 32. So 93 windows always
  // fit, 72 + 2976 = 3048, and 95 never do, as their digests alone take 3040.
  if (has_windows && value.size() > RECORD_BINARY_WINDOWS_MAX) return whole_only();
  int rc;
  do {
    // Flags of 0 let the call create the attribute or replace it, whichever applies.
    rc = set(fd, RECORD_ATTR_NAME, value.data(), value.size(), 0);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return RECORD_WRITTEN;
  if (has_windows && too_large_for_the_file_system(errno)) return whole_only();
  return is_unsupported(errno) ? RECORD_NOT_SUPPORTED : RECORD_WRITE_FAILED;
}

}  // namespace record_detail

RecordReadResult record_read(int fd, RefreshRecord* record, size_t* length) {
  return record_detail::record_read_with(::fgetxattr, fd, record, length);
}

RecordWriteResult record_write(int fd, const RefreshRecord& record) {
  return record_detail::record_write_with(::fsetxattr, fd, record);
}

void record_no_record_suffix(int err, char* out, size_t size) {
  snprintf(out, size, " (no record: %s)", strerror(err));
}

void record_replaced_suffix(const RefreshRecord& replaced, char* out, size_t size) {
  snprintf(out, size, "; record replaced (was sha256 %s)", replaced.sha256);
}

RecordVerdict record_compare(const RefreshRecord* record, const struct stat& st,
                             const char* sha256_hex) {
  if (!record) return RECORD_NONE;
  // Size and time are judged before the digest. If either differs the file counts as written
  // since, whatever its bytes, so a silent change is reported only when both still agree.
  if (record->size != st.st_size || record->mtime_sec != st.st_mtim.tv_sec ||
      record->mtime_nsec != st.st_mtim.tv_nsec) {
    return RECORD_MODIFIED;
  }
  return strcmp(record->sha256, sha256_hex) == 0 ? RECORD_MATCHES : RECORD_SILENT_CHANGE;
}

bool record_refresh_due(const RefreshRecord* record, const struct stat& st, time_t now,
                        long long days) {
  if (!record || days <= 0) return true;
  if (record->size != st.st_size || record->mtime_sec != st.st_mtim.tv_sec ||
      record->mtime_nsec != st.st_mtim.tv_nsec) {
    return true;
  }
  int64_t age;
  // A record can hold any 64-bit time, so the subtraction may overflow, for instance with a
  // `refreshed` near INT64_MIN. Such a record counts as due, as does one from the future.
  if (__builtin_sub_overflow(static_cast<int64_t>(now), record->refreshed, &age) || age < 0)
    return true;
  // age < days * 86400, without the product's overflow.
  return age / 86400 >= days;
}

void record_date(int64_t seconds, char out[RECORD_DATE_SIZE]) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  // gmtime_r returns null when the year does not fit its int, and strftime returns 0 when the text
  // does not fit `out`. Either way the raw seconds are written instead, so `out` always ends up
  // holding a text.
  if (gmtime_r(&t, &tm) && strftime(out, RECORD_DATE_SIZE, "%Y-%m-%d %H:%M:%S UTC", &tm) != 0)
    return;
  snprintf(out, RECORD_DATE_SIZE, "@%" PRId64 " UTC", seconds);
}

void report_silent_change(const char* path, const RefreshRecord& record, const char* sha256_now) {
  char date[RECORD_DATE_SIZE];
  record_date(record.refreshed, date);
  fprintf(stderr,
          "%s: %s changed since its refresh of %s without being modified; not rewritten\n"
          "  sha256 recorded: %s\n  sha256 now:      %s\n",
          program_name, path, date, record.sha256, sha256_now);
}

void report_accept_hint(const char* path) {
  fprintf(stderr, "  (if the file was restored on purpose: %s --accept %s)\n", program_name, path);
}

namespace {

// What a damaged value's length is said with: "N bytes that are not a
// record", "1 byte that is not a record".
const char* damaged_words(size_t length) {
  return length == 1 ? "byte that is" : "bytes that are";
}

}  // namespace

void report_record_damaged(const char* path, size_t length) {
  fprintf(stderr, "%s: %s has a damaged refresh record (%zu %s not a record)\n", program_name, path,
          length, damaged_words(length));
}

void note_record_damaged(const char* path, size_t length) {
  fprintf(stderr,
          "note: %s has a damaged refresh record (%zu %s not a record); it is proven as a file "
          "without one and its record replaced\n",
          path, length, damaged_words(length));
}

void report_read_twice(const char* path) {
  fprintf(stderr, "%s: %s read differently twice; not rewritten\n", program_name, path);
}

// The error comes as a parameter rather than from errno, which calls made between the failure and
// this message could have changed.
void report_record_unreadable(const char* path, int err) {
  fprintf(stderr, "%s: cannot read the record of %s: %s\n", program_name, path, strerror(err));
}

void report_records_unsupported(const char* path) {
  fprintf(stderr,
          "note: %s is on a file system without user extended attributes; no records are read "
          "or written there\n",
          path);
}

void note_records_unsupported(const char* path, RecordNotes* notes) {
  // `notes` must not be null. The flag is shared by the whole run, so only the first path that
  // gets here is named.
  if (notes->unsupported_noted) return;
  report_records_unsupported(path);
  notes->unsupported_noted = true;
}

void print_check_matches(const char* path, long long size, const char* sha256_hex,
                         const RefreshRecord& record) {
  char date[RECORD_DATE_SIZE];
  // The date shown is that of the refresh, not the modification time the record also holds.
  record_date(record.refreshed, date);
  printf("%s: %lld bytes, sha256 %s, matches its record of %s\n", path, size, sha256_hex, date);
}

void print_check_no_record(const char* path, long long size, const char* sha256_hex) {
  printf("%s: %lld bytes, sha256 %s, no record\n", path, size, sha256_hex);
}

void print_check_modified(const char* path, long long size, const char* sha256_hex,
                          const RefreshRecord& record) {
  char date[RECORD_DATE_SIZE];
  record_date(record.refreshed, date);
  printf("%s: %lld bytes, sha256 %s, modified since its record of %s\n", path, size, sha256_hex,
         date);
}

void print_skipped_recent(const char* path, const RefreshRecord& record) {
  char date[RECORD_DATE_SIZE];
  record_date(record.refreshed, date);
  printf("skipped (refreshed %s): %s\n", date, path);
}

}  // namespace dunor
