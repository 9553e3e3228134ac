// lzip_decompress on arbitrary bytes: it never reads outside its input and
// never crashes, and whatever it accepts is a complete stream: compressing
// the content it gives back and decompressing that again reproduces it.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "entry/lzip.h"
#include "fuzz_support.h"

using namespace dunor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HeapBytes input(std::span<const uint8_t>(data, size));
  uint8_t* content = reinterpret_cast<uint8_t*>(1);
  uint64_t content_len = 1;
  int rc = lzip_decompress(input.data(), input.size(), &content, &content_len);
  if (rc != 0) {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(content == nullptr && content_len == 0);
    return 0;
  }
  FUZZ_CHECK(content != nullptr);
  // Small results only: the point is the stream check, not lzma's speed.
  if (content_len <= 1 << 16) {
    uint8_t* packed = nullptr;
    uint64_t packed_len = 0;
    FUZZ_CHECK(lzip_compress(content, content_len, 1, &packed, &packed_len) == 0);
    uint8_t* again = nullptr;
    uint64_t again_len = 0;
    FUZZ_CHECK(lzip_decompress(packed, packed_len, &again, &again_len) == 0);
    FUZZ_CHECK(again_len == content_len);
    FUZZ_CHECK(content_len == 0 || std::memcmp(again, content, content_len) == 0);
    std::free(again);
    std::free(packed);
  }
  std::free(content);
  return 0;
}
