// entry_decode on arbitrary payloads with arbitrary header values: the
// compressed and protected flags, any 16-bit code id, any data size, digest
// and CRC-16. Whatever they are, it never reads outside the payload, and:
//   - a success hands out content whose SHA-256 is the expected digest;
//   - a failure hands out nothing (null, 0) and prints at most the CRC-16
//     report, naming the stored CRC-16;
//   - sizes that do not fit the code's framing, or an unprotected payload
//     whose length is not the data size, fail without a message.
// In one case of two the digest and CRC-16 are made to fit the payload as
// the codec and lzip read it (plain decoding, then decompression when the
// flag says so); then the decoder must succeed and agree with them, bits
// corrected included.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/checksum.h"
#include "bch/codec.h"
#include "entry/lzip.h"
#include "entry_cases.h"
#include "support/sha256.h"

using namespace dunor;
using namespace dunor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.u8();
  const int32_t compressed = flags & 1;
  const int32_t is_protected = (flags >> 1) & 1;
  const bool fitted = (flags >> 2) & 1;
  // Mostly ids of the table, sometimes any 16-bit value.
  const uint16_t code_id = (flags & 0x80) ? in.u16() : static_cast<uint16_t>(1 + in.u8() % 46);
  uint64_t data_size = in.u64();
  uint8_t sha[32];
  copy_bytes(sha, in.bytes(32));
  uint16_t crc = in.u16();
  HeapBytes payload(in.bytes(4096));
  const BchCode* code = bch_code_by_id(code_id);

  // A data size that fits the payload in one case of two.
  if (flags & 8) {
    if (!is_protected) {
      data_size = payload.size();
    } else if (code) {
      // The data size whose framing is the payload size, when there is one.
      const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code), n = payload.size();
      const uint64_t words = (n + k + pb - 1) / (k + pb);
      if (words >= 1 && n >= words * pb && bch_encoded_size(n - words * pb, code) == n)
        data_size = n - words * pb;
    }
  }

  bool expect_success = false;
  int expect_corrected = 0;
  std::vector<uint8_t> expect_content;
  if (fitted) {
    std::vector<uint8_t> plain;
    bool ok = false;
    if (!is_protected && data_size == payload.size()) {
      plain.assign(payload.data(), payload.data() + payload.size());
      ok = true;
    } else if (is_protected && code && bch_encoded_size(data_size, code) == payload.size() &&
               data_size <= 4096) {
      plain.resize(data_size);
      int32_t c = 0;
      ok =
          bch_decode_buffer(payload.data(), payload.size(), data_size, code, plain.data(), &c) == 0;
      expect_corrected = c;
    }
    if (ok) {
      crc = crc16_compute(plain.data(), plain.size());
      if (compressed) {
        uint8_t* out = nullptr;
        uint64_t out_len = 0;
        if (lzip_decompress(plain.data(), plain.size(), &out, &out_len) == 0) {
          expect_content.assign(out, out + out_len);
          expect_success = true;
        }
        std::free(out);
      } else {
        expect_content = plain;
        expect_success = true;
      }
      if (expect_success) sha256_digest(expect_content.data(), expect_content.size(), sha);
    }
  }

  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  uint64_t out_len = 1;
  int32_t corrected = -1;
  StderrCapture err;
  const int rc = entry_decode(payload.data(), payload.size(), compressed, is_protected, code_id,
                              sha, data_size, &out, &out_len, &corrected, crc);
  const std::string said = err.text();
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (rc == 0) {
    FUZZ_CHECK(out != nullptr);
    uint8_t digest[32];
    sha256_digest(out, out_len, digest);
    FUZZ_CHECK(std::memcmp(digest, sha, 32) == 0);
    FUZZ_CHECK(said.empty());
    if (expect_success) {
      FUZZ_CHECK(out_len == expect_content.size());
      FUZZ_CHECK(out_len == 0 || std::memcmp(out, expect_content.data(), out_len) == 0);
      FUZZ_CHECK(corrected == expect_corrected);
    }
    std::free(out);
    return 0;
  }
  FUZZ_CHECK(!expect_success);
  FUZZ_CHECK(out == nullptr && out_len == 0);
  FUZZ_CHECK(said.empty() || is_crc16_report(said, crc));
  const bool sizes_fit = is_protected
                             ? code && bch_encoded_size(data_size, code) == payload.size() &&
                                   data_size <= payload.size()
                             : data_size == payload.size();
  if (!sizes_fit) FUZZ_CHECK(said.empty());
  return 0;
}
