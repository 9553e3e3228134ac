// lzip_compress followed by lzip_decompress gives back the content, at
// every level, and compressing is deterministic: the same content and level
// give the same bytes twice. A damaged stream (one byte changed, or the
// tail cut off) never decodes to other content: lzip's trailer carries the
// CRC-32 and the sizes of the data.
//
// Input: the level (read_level: mostly level 0, whose encoder is the
// cheapest to set up), a byte whose low bit asks for the second compression
// (in one case of two: it doubles the cost), a damage byte and position,
// then the content.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "entry/lzip.h"
#include "entry_cases.h"
#include "fuzz_support.h"

using namespace dunor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const int level = read_level(in);
  const bool twice = in.u8() & 1;
  const uint8_t damage = in.u8();
  const uint32_t where = in.u32();
  fuzz::HeapBytes content(in.bytes(1 << 16));

  uint8_t* packed = nullptr;
  uint64_t packed_len = 0;
  FUZZ_CHECK(lzip_compress(content.data(), content.size(), level, &packed, &packed_len) == 0);
  FUZZ_CHECK(packed != nullptr && packed_len > 0);

  if (twice) {
    uint8_t* again = nullptr;
    uint64_t again_len = 0;
    FUZZ_CHECK(lzip_compress(content.data(), content.size(), level, &again, &again_len) == 0);
    FUZZ_CHECK(again_len == packed_len && std::memcmp(again, packed, packed_len) == 0);
    std::free(again);
  }

  uint8_t* out = nullptr;
  uint64_t out_len = 0;
  FUZZ_CHECK(lzip_decompress(packed, packed_len, &out, &out_len) == 0);
  FUZZ_CHECK(out_len == content.size());
  FUZZ_CHECK(content.size() == 0 || std::memcmp(out, content.data(), out_len) == 0);
  std::free(out);

  // A changed byte or a cut tail, in an exact-size copy.
  const uint64_t pos = where % packed_len;
  const bool cut = damage == 0;
  fuzz::HeapBytes bad(std::span<const uint8_t>(packed, cut ? pos : packed_len));
  if (!cut) bad.data()[pos] ^= damage;
  out = nullptr;
  out_len = 0;
  if (lzip_decompress(bad.data(), bad.size(), &out, &out_len) == 0) {
    // An empty stream (a cut at 0) decodes to nothing; any other damage
    // that is accepted must have left the content as it was (a changed
    // dictionary size in the header, for one, decodes the same).
    const bool empty_stream = cut && pos == 0 && out_len == 0;
    FUZZ_CHECK(empty_stream || (out_len == content.size() &&
                                (out_len == 0 || std::memcmp(out, content.data(), out_len) == 0)));
  }
  std::free(out);
  std::free(packed);
  return 0;
}
