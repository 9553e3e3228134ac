// Batches: many independent buffers encoded or decoded in one call.
//
// Each buffer is a job record with its own code, input, output area and
// result fields, so one batch can mix codes; every buffer is framed as
// bch_encode_buffer frames it (bch/codec.h). A batch is offered whole to the
// back end when the execution mode and the batch's total data size call for
// it (the thresholds are half those of a single buffer, chosen by the largest
// strength in the batch); otherwise, or when the back end declines, the jobs
// are done one after another in array order. A failing job does not stop the
// batch: it is marked in its own record.
#pragma once

#include <cstdint>

#include "bch/backend.h"
#include "bch/code.h"

namespace dunor {

// One buffer to encode. The caller fills the first five fields and owns
// every buffer; the batch fills the last three.
struct BchEncodeJob {
  const uint8_t* data;    // data to encode; may be null only when data_len is 0
  uint64_t data_len;      // data bytes
  const BchCode* code;    // code to use; null fails the job
  uint8_t* out;           // output area
  uint64_t out_capacity;  // bytes available at out
  uint64_t out_len;       // result: bytes written; 0 unless the job succeeded
  int32_t corrected;      // set to 0; encoding leaves it 0
  int32_t status;         // result: 0 done, -1 failed
};

// One buffer to decode.
struct BchDecodeJob {
  const uint8_t* encoded;  // encoded buffer; null fails the job
  uint64_t encoded_len;    // its bytes
  uint64_t data_len;       // data bytes the encoding holds
  const BchCode* code;     // code used at encoding time; null fails the job
  uint8_t* out;            // area for the decoded data
  uint64_t out_capacity;   // bytes available at out
  uint64_t out_len;        // result: data_len on success, else 0
  int32_t corrected;       // result: bits corrected over all codewords of the job
  int32_t status;          // result: 0 done, -1 failed
};

// Encodes count jobs of the array at jobs. A job fails when its code, out,
// or (for data_len > 0) data is null, or when out_capacity is below the
// encoded size of its data. Returns -1 for a null array or a negative count
// (no record touched), 0 when count is 0 or every job succeeded, 1 when at
// least one failed.
int bch_encode_batch(BchEncodeJob* jobs, int32_t count);

// Decodes count jobs. A job fails when its code, encoded or out is null,
// when out_capacity is below data_len, when encoded_len is not exactly the
// encoded size of data_len bytes, or when a codeword cannot be corrected (out
// may then hold the data of the codewords before it). Results as for
// bch_encode_batch.
int bch_decode_batch(BchDecodeJob* jobs, int32_t count);

}  // namespace dunor
