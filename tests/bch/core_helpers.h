// Shared pieces of the BCH core tests: a seeded generator whose seed is
// printed, codeword construction and bit flips in the codeword bit order.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "bch/code.h"

namespace dunor::testing_core {

// A generator seeded from DUNOR_TEST_SEED when set, else from a fresh seed; the
// seed is recorded in the test's output so a failure can be replayed.
std::mt19937_64 seeded_rng();

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n);

// The codeword of data under code (bch_encode), asserting success.
std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const BchCode* code);

// Flips code bit p: bit 7 - p % 8 of byte p / 8.
inline void flip_bit(std::vector<uint8_t>& word, uint64_t p) {
  word[p / 8] ^= uint8_t(0x80u >> (p % 8));
}

// count distinct positions below nbits, ascending.
std::vector<uint64_t> random_positions(std::mt19937_64& rng, uint64_t nbits, int count);

// Number of code bits of a word of data_len data bytes: 8 * data_len + r.
inline uint64_t code_bits(size_t data_len, const BchCode* code) {
  return 8 * uint64_t(data_len) + code->parity_bits;
}

}  // namespace dunor::testing_core
