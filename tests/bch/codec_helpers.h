// Shared helpers of the codec driver tests: seeded random data, bit flips
// and an encoder of whole buffers written from the framing rule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "bch/code.h"

namespace dunor::codec_test {

using Bytes = std::vector<uint8_t>;

// Byte strings in lexicographic order, for sets of them. (std::less on
// vectors makes g++ 12 at -O3 warn falsely with -Wstringop-overread.)
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    const size_t common = std::min(a.size(), b.size());
    const int c = common ? memcmp(a.data(), b.data(), common) : 0;
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};
using ByteSet = std::set<Bytes, BytesLess>;

// The seed of this test run: DUNOR_TEST_SEED when set, else a fresh one.
// Printed once to standard output so that a failing run can be repeated.
uint64_t test_seed();

Bytes random_bytes(std::mt19937_64& rng, size_t len);

// Flips code bit p of a word (bit 7 - p % 8 of byte p / 8).
void flip_bit(uint8_t* word, uint64_t p);

// Code bits of a codeword carrying data_len data bytes: 8 * data_len + r.
uint64_t code_bits(uint64_t data_len, const BchCode* code);

// Flips `count` distinct random code bits of the word; returns them.
std::vector<uint64_t> flip_random(std::mt19937_64& rng, uint8_t* word, uint64_t data_len,
                                  const BchCode* code, int count);

// The encoding of a whole buffer, one bch_encode per k-byte slice, laid end
// to end; empty data gives one parity-only codeword.
Bytes frame_reference(const Bytes& data, const BchCode* code);

// Where codeword i of a buffer of data_len bytes starts in the encoding, and
// how many data bytes it carries.
struct Word {
  uint64_t data_offset;
  uint64_t encoded_offset;
  uint64_t data_len;
};
std::vector<Word> words_of(uint64_t data_len, const BchCode* code);

// Puts `count` random errors into codeword w of an encoded buffer and
// returns true when bch_decode then fails on it; used to make codewords
// that plain decoding cannot correct.
bool damage_beyond_repair(std::mt19937_64& rng, Bytes& encoded, const Word& w, const BchCode* code,
                          int count);

}  // namespace dunor::codec_test
