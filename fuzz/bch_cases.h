// Received words for the BCH targets, read from the fuzzer's bytes.
//
// A case names a code (any of the 82), a data length bounded so that one
// run stays fast, and a word of exactly data_len + parity bytes made one of
// two ways: taken raw from the input, which reaches the rejecting paths, or
// encoded from input data and then damaged at chosen positions, which
// reaches the correcting paths that random words almost never hit.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bch/code.h"
#include "bch/encoder.h"
#include "fuzz_support.h"

namespace dunor::fuzz {

// Data bytes a case carries at most, whatever the code's k.
inline constexpr size_t BCH_CASE_MAX_DATA = 192;

inline uint64_t bch_positions(size_t data_len, const BchCode* code) {
  return 8 * uint64_t{data_len} + code->parity_bits;
}

inline int bit_at(const uint8_t* word, uint64_t p) {
  return (word[p / 8] >> (7 - p % 8)) & 1;
}

inline void flip_bit(uint8_t* word, uint64_t p) {
  word[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8));
}

// Positions 0 to nbits - 1 at which two words differ (padding bits are no
// positions and are not compared).
inline std::vector<uint64_t> differing_positions(const uint8_t* a, const uint8_t* b,
                                                 uint64_t nbits) {
  std::vector<uint64_t> out;
  for (uint64_t p = 0; p < nbits; ++p)
    if (bit_at(a, p) != bit_at(b, p)) out.push_back(p);
  return out;
}

// The code of a case. Codes over GF(2^17) and above (ids 47 to 82) work on
// field tables of 2^17 to 2^22 entries, whose look-ups miss the caches;
// they are named by the selector value 255 and a second byte, the 46
// smaller codes by every other value. Every code stays reachable and most
// runs stay fast.
inline constexpr int BCH_CASE_NARROW_CODES = 46;
inline constexpr uint8_t BCH_CASE_WIDE_SELECTOR = 255;

inline uint16_t read_bch_code_id(FuzzInput& in) {
  const uint8_t selector = in.u8();
  if (selector != BCH_CASE_WIDE_SELECTOR)
    return static_cast<uint16_t>(1 + selector % BCH_CASE_NARROW_CODES);
  return static_cast<uint16_t>(BCH_CASE_NARROW_CODES + 1 +
                               in.u8() % (BCH_CODE_COUNT - BCH_CASE_NARROW_CODES));
}

// The bytes read_bch_code_id reads as id (for seeds).
inline void write_bch_code_id(FuzzOutput& out, uint16_t id) {
  if (id <= BCH_CASE_NARROW_CODES) {
    out.u8(static_cast<uint8_t>(id - 1));
  } else {
    out.u8(BCH_CASE_WIDE_SELECTOR).u8(static_cast<uint8_t>(id - BCH_CASE_NARROW_CODES - 1));
  }
}

struct BchCase {
  const BchCode* code = nullptr;
  size_t data_len = 0;
  size_t parity_bytes = 0;
  bool encoded = false;         // the word was made by encoding `sent`
  std::vector<uint8_t> sent;    // the codeword before damage (encoded cases)
  std::vector<uint64_t> flips;  // positions damaged, in order, maybe repeated
  std::vector<uint8_t> word;    // the received word, data_len + parity bytes
};

// Reads a case; max_extra_flips is how far beyond t the damage may go,
// max_data the most data bytes the case may carry.
inline BchCase read_bch_case(FuzzInput& in, int max_extra_flips,
                             size_t max_data = BCH_CASE_MAX_DATA) {
  BchCase c;
  c.code = bch_code_by_id(read_bch_code_id(in));
  FUZZ_CHECK(c.code != nullptr);
  const size_t k = bch_data_bytes(c.code);
  c.data_len = in.range(0, k < max_data ? k : max_data);
  c.parity_bytes = bch_parity_bytes(c.code);
  const size_t len = c.data_len + c.parity_bytes;
  const uint64_t nbits = bch_positions(c.data_len, c.code);
  c.encoded = in.u8() & 1;
  if (!c.encoded) {
    auto raw = in.bytes(len);
    c.word.assign(raw.begin(), raw.end());
    c.word.resize(len, 0);
    return c;
  }
  const int nflips = in.u8() % (c.code->t + max_extra_flips + 1);
  for (int i = 0; i < nflips; ++i) c.flips.push_back(in.range(0, nbits - 1));
  auto data = in.bytes(c.data_len);
  std::vector<uint8_t> msg(data.begin(), data.end());
  msg.resize(c.data_len, 0);
  c.sent.resize(len);
  FUZZ_CHECK(bch_encode(msg.data(), msg.size(), c.code, c.sent.data()) == 0);
  c.word = c.sent;
  for (uint64_t p : c.flips) flip_bit(c.word.data(), p);
  return c;
}

}  // namespace dunor::fuzz
