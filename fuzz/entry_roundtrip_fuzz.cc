// entry_encode followed by entry_decode on fuzzer-chosen content, level and
// strength (or explicit code):
//   - invalid strengths are refused, every other case is encoded;
//   - the header values agree with each other: the level used is 0 exactly
//     when the data is the content itself, and otherwise the data is
//     strictly smaller; the stored size is the framing of the data size
//     under the code, or the data size without one; the code is the one
//     asked for, or the smallest single codeword of the strength, or the
//     strength's m = 22 code; the digest is the content's, the CRC-16 the
//     data's;
//   - encoding is deterministic (checked in one case of two);
//   - decoding gives the content back with no bits corrected and no
//     message; with at most t code bits flipped in every codeword, still
//     the content, with the flips counted; flipped bits of an unprotected
//     payload are always refused, with the CRC-16 report or silently.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/checksum.h"
#include "bch/codec.h"
#include "bch_cases.h"
#include "entry_cases.h"
#include "support/sha256.h"

using namespace dunor;
using namespace dunor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int level = read_level(in);
  const EntryEncodeOptions opt = read_options(in);
  const uint8_t flip_byte = in.u8();
  const int nflips = flip_byte % 8;
  const bool twice = flip_byte & 8;
  std::vector<uint64_t> flips;
  for (int i = 0; i < nflips; ++i) flips.push_back(in.u32());
  HeapBytes content(in.bytes(2048));

  uint8_t* payload = nullptr;
  uint64_t stored = 0, data_size = 0;
  uint16_t code_id = 0xFFFF, crc = 0;
  int32_t prot = -1, used = -1;
  uint8_t sha[32];
  const int rc = entry_encode(content.data(), content.size(), level, opt, &payload, &stored,
                              &data_size, &code_id, &prot, &used, sha, &crc);
  const bool valid_strength = opt.code || opt.strength <= 0 ||
                              BCH_STRENGTH_COLUMN[opt.strength < 33 ? opt.strength : 3] >= 0;
  if (!valid_strength) {
    FUZZ_CHECK(rc == -1);
    return 0;
  }
  FUZZ_CHECK(rc == 0);

  uint8_t want_sha[32];
  sha256_digest(content.data(), content.size(), want_sha);
  FUZZ_CHECK(std::memcmp(sha, want_sha, 32) == 0);
  FUZZ_CHECK(used == 0 || used == level);
  if (used == 0) {
    FUZZ_CHECK(data_size == content.size());
  } else {
    FUZZ_CHECK(data_size < content.size());
  }
  const BchCode* code = bch_code_by_id(code_id);
  if (opt.code) {
    FUZZ_CHECK(code == opt.code && prot == 1);
  } else if (opt.strength <= 0) {
    FUZZ_CHECK(code_id == 0 && prot == 0);
  } else {
    const BchCode* chosen = bch_choose_code(data_size, opt.strength);
    if (!chosen)
      chosen = bch_code_by_id(static_cast<uint16_t>(77 + BCH_STRENGTH_COLUMN[opt.strength]));
    FUZZ_CHECK(code == chosen && prot == 1);
  }
  std::vector<uint8_t> plain(data_size);
  if (prot) {
    FUZZ_CHECK(stored == bch_encoded_size(data_size, code));
    FUZZ_CHECK(bch_decode_buffer(payload, stored, data_size, code, plain.data(), nullptr) == 0);
  } else {
    FUZZ_CHECK(stored == data_size);
    copy_bytes(plain.data(), std::span<const uint8_t>(payload, stored));
  }
  FUZZ_CHECK(crc == crc16_compute(plain.data(), data_size));
  if (used == 0)
    FUZZ_CHECK(data_size == 0 || std::memcmp(plain.data(), content.data(), data_size) == 0);

  // The same encoding again (in one case of two: it doubles the cost).
  if (twice) {
    uint8_t* again = nullptr;
    uint64_t stored2 = 0, data_size2 = 0;
    uint16_t code_id2 = 0, crc2 = 0;
    int32_t prot2 = 0, used2 = 0;
    uint8_t sha2[32];
    FUZZ_CHECK(entry_encode(content.data(), content.size(), level, opt, &again, &stored2,
                            &data_size2, &code_id2, &prot2, &used2, sha2, &crc2) == 0);
    FUZZ_CHECK(stored2 == stored && data_size2 == data_size && code_id2 == code_id &&
               prot2 == prot && used2 == used && crc2 == crc &&
               std::memcmp(again, payload, stored) == 0);
    std::free(again);
  }

  // Back, clean and then damaged.
  for (int round = 0; round < 2; ++round) {
    HeapBytes p(std::span<const uint8_t>(payload, stored));
    int expect_corrected = 0;
    bool within = true;
    if (round == 1) {
      if (flips.empty() || stored == 0) break;
      std::vector<uint8_t> before(p.data(), p.data() + stored);
      for (uint64_t f : flips) flip_bit(p.data(), f % (8 * stored));
      if (prot) {
        const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
        for (uint64_t q = 0, o = 0; q < data_size || o == 0;) {
          const uint64_t c = data_size - q < k ? data_size - q : k;
          const size_t d =
              differing_positions(before.data() + o, p.data() + o, 8 * c + code->parity_bits)
                  .size();
          within = within && d <= code->t;
          expect_corrected += static_cast<int>(d);
          q += c;
          o += c + pb;
          if (data_size == 0) break;
        }
      } else {
        within = differing_positions(before.data(), p.data(), 8 * stored).empty();
      }
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    uint64_t out_len = 1;
    int32_t corrected = -1;
    StderrCapture err;
    const int drc = entry_decode(p.data(), stored, used != 0, prot, code_id, sha, data_size, &out,
                                 &out_len, &corrected, crc);
    const std::string said = err.text();
    if (within) {
      FUZZ_CHECK(drc == 0);
      FUZZ_CHECK(said.empty());
      FUZZ_CHECK(out_len == content.size());
      FUZZ_CHECK(out_len == 0 || std::memcmp(out, content.data(), out_len) == 0);
      FUZZ_CHECK(corrected == expect_corrected);
      std::free(out);
    } else if (drc == 0) {
      // Beyond t a candidate may still be proven right by both checks.
      FUZZ_CHECK(prot == 1);
      FUZZ_CHECK(out_len == content.size() &&
                 (out_len == 0 || std::memcmp(out, content.data(), out_len) == 0));
      std::free(out);
    } else {
      FUZZ_CHECK(out == nullptr && out_len == 0);
      FUZZ_CHECK(said.empty() || is_crc16_report(said, crc));
    }
  }
  std::free(payload);
  return 0;
}
