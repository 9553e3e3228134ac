// Whole buffers as runs of codewords of one code.
//
// Framing: with k = (n - parity_bits) / 8 data bytes and pb = (parity_bits +
// 7) / 8 parity bytes per codeword, a buffer of L >= 1 data bytes is cut into
// ceil(L / k) codewords, all full but the last, which carries the remaining 1
// to k bytes. Each codeword is stored as its data bytes followed at once by
// its parity bytes, and codewords follow each other with no gap or header:
// codeword i begins at byte i * (k + pb). An empty buffer is one codeword
// without data bytes, pb parity bytes. The encoded size is the value of
// bch_encoded_size.
//
// Before working on the processor, each operation may hand the whole job to
// the accelerator back end (bch/backend.h), following the execution mode and
// the size thresholds of the dispatch rule. The library's own back end
// declines every job.
#pragma once

#include <cstdint>

#include "bch/backend.h"
#include "bch/code.h"

namespace dunor {

// Encodes data_len bytes at data (data may be null only when data_len is 0)
// into out, which has room for bch_encoded_size (data_len, code) bytes.
// Returns the bytes written, which is that size on success; any other value
// (0 from the processor path) means a codeword could not be encoded for lack
// of memory. Empty data is never offered to the back end.
uint64_t bch_encode_buffer(const uint8_t* data, uint64_t data_len, const BchCode* code,
                           uint8_t* out);

// Decodes encoded_len bytes at encoded, framed as above around data_len data
// bytes, into out (room for data_len bytes). Returns 0 when every codeword
// was decoded, -1 otherwise: an empty buffer whose encoded length is not pb,
// an encoded buffer shorter than its codewords need or longer (trailing
// bytes), or a codeword that cannot be corrected. corrected may be null; when
// given it is set to 0 on entry and, on success, to the number of bits
// corrected over all codewords. On failure out may hold the data of the
// codewords decoded before the failing one.
int bch_decode_buffer(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                      const BchCode* code, uint8_t* out, int32_t* corrected);

}  // namespace dunor
