// CRC-32 and CRC-16: the fast forms agree with the byte-wise forms that
// define them, at every alignment and every length of the word loop's tail.
//
// Input: one byte giving a start offset (0 to 15, so the fast forms meet
// every alignment of their word loads), then the data. The checksums are
// taken of the data from that offset on and of each of its prefixes up to
// 16 bytes shorter, so that the tails of the word loop are covered too.

#include <algorithm>
#include <cstdint>

#include "archive/checksum.h"
#include "fuzz_support.h"
#include "reference/reference.h"

using namespace dunor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const size_t offset = in.u8() % 16;
  fuzz::HeapBytes bytes(in.rest());
  if (offset > bytes.size()) return 0;
  const uint8_t* p = bytes.data() + offset;
  const size_t len = bytes.size() - offset;
  for (size_t cut = 0; cut <= std::min<size_t>(len, 16); ++cut) {
    const size_t n = len - cut;
    FUZZ_CHECK(crc32_compute(p, n) == crc32_compute_bytewise(p, n));
    FUZZ_CHECK(crc16_compute(p, n) == crc16_compute_bytewise(p, n));
  }
  return 0;
}
