/*
 * Runs the whole entry encoder and decoder for tests and gathers what they return into plain
 * structs. An Encoded from encode goes to decode, which unpacks its header values for decode_raw,
 * the one place that calls entry_decode and records its stderr text. Between the two, a test can
 * damage a copy of the payload: codewords works out where each codeword lies, and flip_random_bits
 * takes one of those ranges.
 */
#include "entry/pipeline_helpers.h"

#include <algorithm>
#include <set>

namespace dunor::testing_entry {

Encoded encode(const Bytes& content, int level, EntryEncodeOptions opts) {
  Encoded e;
  Owned payload;
  e.rc = entry_encode(content.data(), content.size(), level, opts, payload.out(), &e.stored_size,
                      &e.data_size, &e.code_id, &e.is_protected, &e.level_used, e.sha, &e.crc);
  e.null_payload = payload.p == nullptr;
  if (e.rc == 0 && payload.p) e.payload = payload.bytes(e.stored_size);
  return e;
}

Decoded decode_raw(const Bytes& payload, uint64_t stored_size, int32_t compressed,
                   int32_t is_protected, uint16_t code_id, const uint8_t sha[32],
                   uint64_t data_size, uint16_t crc) {
  Decoded d;
  Owned content;
  // A marker value, so a test can tell whether a failed decode wrote the size.
  d.content_size = 999;
  d.err = capture_stderr([&] {
    d.rc = entry_decode(payload.data(), stored_size, compressed, is_protected, code_id, sha,
                        data_size, content.out(), &d.content_size, &d.corrected, crc);
  });
  d.null_content = content.p == nullptr;
  if (content.p) d.content = content.bytes(d.content_size);
  return d;
}

Decoded decode(const Encoded& e, const Bytes& payload) {
  // The stored size is that of the given payload, not e.stored_size, so a shortened or lengthened
  // copy is decoded at its real length.
  return decode_raw(payload, payload.size(), e.level_used != 0, e.is_protected, e.code_id, e.sha,
                    e.data_size, e.crc);
}

std::vector<Codeword> codewords(uint64_t data_size, const BchCode* code) {
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  std::vector<Codeword> out;
  uint64_t pos = 0, off = 0;
  // Runs at least once, so empty data still gives one codeword of parity alone. With 15 data
  // bytes, 1 parity byte and 7 parity bits, 16 bytes give {0, 15, 127} and {16, 1, 15}.
  do {
    uint64_t take = std::min(k, data_size - pos);
    out.push_back({off, take, 8 * take + code->parity_bits});
    pos += take;
    off += take + pb;
  } while (pos < data_size);
  return out;
}

void flip_random_bits(std::mt19937_64& rng, uint8_t* payload, const Codeword& cw, int count) {
  // A set, because flipping one bit twice would undo the error. count must not exceed cw.bits, or
  // the loop never ends.
  std::set<uint64_t> chosen;
  while (static_cast<int>(chosen.size()) < count) chosen.insert(rng() % cw.bits);
  for (uint64_t p : chosen) flip_bit(payload + cw.offset, p);
}

}  // namespace dunor::testing_entry
