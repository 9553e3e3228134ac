// Internal to the codec units: the dispatch rule, and the processor paths
// the batch and list drivers and the back ends share. (The drivers reach
// the back end's optional entry points through bch/backend_optional.h.)
#pragma once

#include <climits>
#include <cstdint>

#include "bch/backend.h"

namespace dunor {

namespace detail {

// Size thresholds in data bytes, by strength: a single buffer is offered
// from these sizes on in BCH_MODE_AUTO, a batch from half of them.
inline constexpr uint64_t BCH_THRESHOLD_T32 = 4194304;   // t >= 32
inline constexpr uint64_t BCH_THRESHOLD_T16 = 8388608;   // 16 <= t < 32
inline constexpr uint64_t BCH_THRESHOLD_LOW = 16777216;  // t < 16

// The threshold of a single buffer (batch false) or a batch total (batch
// true) for strength t.
constexpr uint64_t bch_offer_threshold(int t, bool batch) {
  uint64_t v = t >= 32 ? BCH_THRESHOLD_T32 : t >= 16 ? BCH_THRESHOLD_T16 : BCH_THRESHOLD_LOW;
  return batch ? v / 2 : v;
}

// The dispatch rule: true when a job of `size` data bytes and strength t is
// to be offered to the back end. has_entry tells whether the job's entry
// point exists (the batch ones may be absent). Asks the mode query and then
// the availability query, each only when present; the availability query is
// asked only when the job would be offered.
bool bch_should_offer(uint64_t size, int t, bool batch, bool has_entry);

// Processor path of bch_encode_buffer, for any data_len (0 included).
// Returns bch_encoded_size (data_len, code), or 0 when a codeword could not
// be encoded for lack of memory (out untouched when the shared encoder cannot
// be had). One encoder serves every codeword.
uint64_t bch_encode_buffer_cpu(const uint8_t* data, uint64_t data_len, const BchCode* code,
                               uint8_t* out);

// Processor path of bch_decode_buffer, for any data_len (0 included).
// Returns 0 or -1 as bch_decode_buffer does; on success *corrected is the
// sum of the corrected-bit counts (64-bit, so that no sum wraps). A clean
// codeword is recognised by its remainder under one shared encoder and
// copied; only the others go through bch_decode. Lack of memory gives -1.
int bch_decode_buffer_cpu(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                          const BchCode* code, uint8_t* out, int64_t* corrected);

// The empty buffer, one codeword without data bytes, for both processor
// paths: bch_encode_empty writes its pb parity bytes and returns pb (0 when
// the codeword cannot be encoded); bch_decode_empty decodes it when
// encoded_len is pb (out, which may be null, receives nothing) and returns
// 0 with *corrected set, or -1.
uint64_t bch_encode_empty(const BchCode* code, uint8_t* out);
int bch_decode_empty(const uint8_t* encoded, uint64_t encoded_len, const BchCode* code,
                     uint8_t* out, int64_t* corrected);

// A corrected-bit sum as the signed 32-bit count the interface reports,
// held at INT32_MAX rather than wrapped.
inline int32_t bch_corrected_count(int64_t sum) {
  return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

}  // namespace detail
}  // namespace dunor
