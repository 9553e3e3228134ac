// Candidate list decoding: alternative decodings of codewords that plain
// decoding could not correct, or whose plain decoding the caller rejected.
//
// For one codeword, the error positions its locator names are flipped and
// located again; the positions found by one pass and not by the other give a
// combined candidate when they turn the word into a codeword. Then positions
// that may be wrong (those of the second pass, or the neighbours of the
// first pass's) are flipped one at a time and bch_decode finishes the work;
// every distinct result is a candidate. For a whole buffer, a candidate is
// the plainly decoded data with one codeword's data replaced by one of that
// codeword's candidates. Inputs are never modified; every trial runs on a
// private copy.
#pragma once

#include <cstdint>

#include "bch/code.h"

namespace dunor {

// Most candidates one call produces, whatever room the caller offers.
inline constexpr int BCH_LIST_MAX_CANDIDATES = 16;

// Candidates for one codeword of codeword_len bytes (data_len data bytes,
// then its parity bytes) of code. out has room for max * data_len bytes;
// candidate i is written at out + i * data_len. Returns the number written
// (0 to min(max, 16); 0 when max <= 0, the word is a codeword, or its locator
// names no position), or -1 when codeword_len is not data_len + parity bytes
// or working memory cannot be had.
int bch_list_decode_codeword(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len,
                             const BchCode* code, uint8_t* out, int32_t max);

// Whole-buffer candidates for encoded_len bytes framed as by
// bch_encode_buffer around data_len data bytes. When some codewords fail
// plain decoding only those are list-decoded; when none fails, every
// codeword is, in order. out has room for max * data_len bytes; candidate i
// is at out + i * data_len, all distinct. Returns the number written (0 to
// min(max, 16)), or -1 for an empty buffer whose encoded_len is not the
// parity bytes of one codeword, or when working memory cannot be had.
// Codewords that extend beyond encoded_len count as failed and offer no
// candidates; nothing beyond the input is read. In a candidate, the data
// range of another failed codeword holds its data bytes as received (zeros
// for a codeword beyond the input).
int bch_list_decode(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                    const BchCode* code, uint8_t* out, int32_t max);

}  // namespace dunor
