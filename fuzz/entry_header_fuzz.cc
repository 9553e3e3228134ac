// entry_header_read, archive_header_read and archive_header_read_version on
// an arbitrary stream, held to the format's rules applied here from scratch
// (archive_reference.h): the same result, every field decoded the same, the
// stream left just behind what an accepted header occupies, and the path
// null after a refusal. An accepted header whose path has no zero byte is
// written back by entry_header_write byte for byte as it was read.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/header.h"
#include "archive_reference.h"
#include "fuzz_support.h"

using namespace dunor;
using namespace dunor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeapBytes bytes(std::span<const uint8_t>(data, size));
  // fmemopen wants a non-empty buffer; an empty stream is one with nothing
  // left to read.
  FILE* f = fmemopen(bytes.data(), size ? size : 1, "rb");
  FUZZ_CHECK(f != nullptr);
  if (size == 0) std::fgetc(f);

  const RefEntryHeader want = ref_entry_header(bytes.data(), size);
  EntryHeader h;
  std::memset(&h, 0x5A, sizeof h);
  const int rc = entry_header_read(f, &h);
  FUZZ_CHECK(rc == want.result);
  if (rc == -1) {
    FUZZ_CHECK(h.path == nullptr);
  } else if (rc == 1) {
    FUZZ_CHECK(ftello(f) == 2);
  } else {
    FUZZ_CHECK(ftello(f) == static_cast<off_t>(want.consumed));
    FUZZ_CHECK(h.path != nullptr && want.path == h.path);
    FUZZ_CHECK(h.method == want.method && h.bch_code_low == want.code_low &&
               h.flags == want.flags && h.bch_code_high == want.code_high);
    FUZZ_CHECK(h.content_size == want.content_size && h.stored_size == want.stored_size &&
               h.data_size == want.data_size);
    FUZZ_CHECK(std::memcmp(h.sha256, want.sha256, 32) == 0);
    FUZZ_CHECK(h.mode == want.mode && h.mtime == want.mtime && h.crc16 == want.crc16);
    if (want.path.size() == want.path_length) {
      char* out = nullptr;
      size_t out_len = 0;
      FILE* w = open_memstream(&out, &out_len);
      FUZZ_CHECK(w != nullptr);
      FUZZ_CHECK(entry_header_write(w, &h) == 0);
      std::fclose(w);
      FUZZ_CHECK(out_len == want.consumed);
      FUZZ_CHECK(std::memcmp(out, bytes.data(), out_len) == 0);
      std::free(out);
    }
    std::free(h.path);
  }
  std::fclose(f);

  // The archive header readers on the same bytes.
  f = fmemopen(bytes.data(), size ? size : 1, "rb");
  FUZZ_CHECK(f != nullptr);
  if (size == 0) std::fgetc(f);
  const bool magic = size >= 16 && std::memcmp(bytes.data(), "DUNR", 4) == 0;
  const int expect = !magic ? -1 : bytes.data()[4] != 5 ? -2 : 0;
  uint32_t param = 0xDEADBEEF;
  FUZZ_CHECK(archive_header_read(f, &param) == expect);
  FUZZ_CHECK(param == (expect == 0 ? get_le32(bytes.data() + 6) : 0xDEADBEEF));
  std::rewind(f);
  if (size == 0) std::fgetc(f);
  int version = -77;
  param = 0xDEADBEEF;
  FUZZ_CHECK(archive_header_read_version(f, &version, &param) == expect);
  FUZZ_CHECK(version == (magic ? bytes.data()[4] : -77));
  FUZZ_CHECK(param == (expect == 0 ? get_le32(bytes.data() + 6) : 0xDEADBEEF));
  std::fclose(f);
  return 0;
}
