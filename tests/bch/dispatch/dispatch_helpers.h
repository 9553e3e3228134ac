// Helpers of the dispatch tests: real encoded buffers and the jobs that make
// a batch reach a chosen total cheaply.
#pragma once

#include <cstdint>
#include <vector>

#include "bch/batch.h"
#include "bch/code.h"

namespace dunor::dispatch_test {

using Bytes = std::vector<uint8_t>;

const BchCode* code(int id);

// Deterministic data of len bytes (seeded by len and salt).
Bytes pattern(uint64_t len, uint32_t salt);

// data framed as codewords, one bch_encode per slice.
Bytes encode_reference(const Bytes& data, const BchCode* c);

// Flips bit p of a buffer.
void flip(Bytes& b, uint64_t p);

// A batch of real jobs plus, when filler is non-zero, one job without a code
// of filler data bytes that fails at once on the processor path without its
// data being read: the total then reaches what a test needs.
struct EncodeBatch {
  std::vector<Bytes> data, out;
  std::vector<BchEncodeJob> jobs;
};
EncodeBatch encode_batch_of(const std::vector<int>& ids, uint64_t filler);

struct DecodeBatch {
  std::vector<Bytes> data, enc, out;
  std::vector<BchDecodeJob> jobs;
};
// Each real job's encoding carries one error per codeword in the first
// codeword; the second job, when damaged_second is set, is beyond repair.
DecodeBatch decode_batch_of(const std::vector<int>& ids, uint64_t filler, bool damaged_second);

}  // namespace dunor::dispatch_test
