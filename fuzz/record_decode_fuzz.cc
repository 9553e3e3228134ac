// The refresh record's readers on arbitrary attribute values: the binary
// decoder, the text parser, and record_read_with, which chooses between them.
//
// A value that record_decode accepts is a record within its ranges whose
// encoding is exactly the value (the decoder takes no second spelling of a
// record); the same holds of record_parse and the text form. No value is
// both. record_read_with, handed the value by a getter that behaves as
// fgetxattr does (ERANGE for a buffer too small), finds a record exactly
// when the value is at most RECORD_BINARY_WINDOWS_MAX bytes and one of the
// two forms takes it, and that record is the one the form gives; any other
// value is unparsable.
//
// Input: the value, whole.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "record.h"

using namespace dunor;
using namespace dunor::fuzz;

namespace {

// The value the getter hands over.
std::span<const uint8_t> attribute_value;

ssize_t get_attribute(int, const char* name, void* out, size_t size) {
  FUZZ_CHECK(std::strcmp(name, RECORD_ATTR_NAME) == 0);
  if (size < attribute_value.size()) {
    errno = ERANGE;
    return -1;
  }
  copy_bytes(out, attribute_value);
  return static_cast<ssize_t>(attribute_value.size());
}

bool same_record(const RefreshRecord& a, const RefreshRecord& b) {
  return std::strcmp(a.sha256, b.sha256) == 0 && a.size == b.size && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec && a.refreshed == b.refreshed && a.version == b.version &&
         a.window_bytes == b.window_bytes && a.windows == b.windows;
}

bool equals(std::span<const uint8_t> value, const void* bytes, size_t length) {
  return value.size() == length && (length == 0 || std::memcmp(value.data(), bytes, length) == 0);
}

// record_decode: refused, or its own encoding.
bool decode_checked(std::span<const uint8_t> value, RefreshRecord* record) {
  if (record_decode(value.data(), value.size(), record) != 0) return false;
  FUZZ_CHECK(record->version == static_cast<int>(RECORD_BINARY_VERSION));
  FUZZ_CHECK(record->size >= 0);
  FUZZ_CHECK(record->window_bytes == 0 ? record->windows.empty()
                                       : record_proves_windows(*record, record->window_bytes));
  std::vector<uint8_t> again;
  FUZZ_CHECK(record_encode(*record, again) == 0);
  FUZZ_CHECK(equals(value, again.data(), again.size()));
  return true;
}

// record_parse: refused, or its own formatted text.
bool parse_checked(std::span<const uint8_t> value, RefreshRecord* record) {
  if (record_parse(reinterpret_cast<const char*>(value.data()), value.size(), record) != 0)
    return false;
  FUZZ_CHECK(record->version == 1 && record->window_bytes == 0 && record->windows.empty());
  char text[RECORD_VALUE_SIZE];
  const int n = record_format(*record, text);
  FUZZ_CHECK(n >= 0 && equals(value, text, static_cast<size_t>(n)));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeapBytes value(std::span<const uint8_t>(data, size));
  RefreshRecord decoded{}, parsed{};
  const bool binary = decode_checked(value.span(), &decoded);
  const bool text = parse_checked(value.span(), &parsed);
  FUZZ_CHECK(!(binary && text));

  attribute_value = value.span();
  RefreshRecord read{};
  const RecordReadResult result = record_detail::record_read_with(get_attribute, -1, &read);
  if ((binary || text) && size <= RECORD_BINARY_WINDOWS_MAX) {
    FUZZ_CHECK(result == RECORD_FOUND);
    FUZZ_CHECK(same_record(read, binary ? decoded : parsed));
  } else {
    FUZZ_CHECK(result == RECORD_UNPARSABLE);
  }
  return 0;
}
