// The whole encoder and decoder wrapped for tests: outputs collected in
// vectors, and damage helpers that know the codeword framing.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bch/code.h"
#include "entry/entry.h"
#include "entry/entry_helpers.h"

namespace dunor::testing_entry {

// Everything entry_encode hands out.
struct Encoded {
  int rc = -2;
  Bytes payload;
  bool null_payload = false;
  uint64_t stored_size = 0, data_size = 0;
  uint16_t code_id = 0;
  int32_t is_protected = 0, level_used = 0;
  uint8_t sha[32] = {};
  uint16_t crc = 0;
};

Encoded encode(const Bytes& content, int level, EntryEncodeOptions opts);

// Everything entry_decode hands out, and what it printed.
struct Decoded {
  int rc = -2;
  Bytes content;
  bool null_content = true;
  uint64_t content_size = 0;
  int32_t corrected = -1;
  std::string err;
};

// Decodes e's payload (or the given payload) with e's header values.
Decoded decode(const Encoded& e, const Bytes& payload);
inline Decoded decode(const Encoded& e) {
  return decode(e, e.payload);
}

// Decodes with every header value given explicitly.
Decoded decode_raw(const Bytes& payload, uint64_t stored_size, int32_t compressed,
                   int32_t is_protected, uint16_t code_id, const uint8_t sha[32],
                   uint64_t data_size, uint16_t crc);

// Where codeword i of data_size bytes under code lies in the payload, and
// its number of code bits N = 8 * data bytes + parity_bits.
struct Codeword {
  uint64_t offset, data_len, bits;
};
std::vector<Codeword> codewords(uint64_t data_size, const BchCode* code);

// Flips `count` distinct random code bits of one codeword (data or parity,
// never the padding bits of its last parity byte).
void flip_random_bits(std::mt19937_64& rng, uint8_t* payload, const Codeword& cw, int count);

}  // namespace dunor::testing_entry
