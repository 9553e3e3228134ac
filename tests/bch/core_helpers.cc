/*
 * Supplies random data, codewords and distinct bit positions to the core tests; encode records a
 * failed bch_encode as a non-fatal test failure and still returns the word.
 */
#include "core_helpers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "bch/encoder.h"
#include "common/seed.h"

namespace dunor::testing_core {

std::mt19937_64 seeded_rng() {
  return std::mt19937_64(test::test_seed("bch core"));
}

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const BchCode* code) {
  std::vector<uint8_t> word(data.size() + bch_parity_bytes(code));
  EXPECT_EQ(bch_encode(data.data(), data.size(), code, word.data()), 0);
  return word;
}

std::vector<uint64_t> random_positions(std::mt19937_64& rng, uint64_t nbits, int count) {
  // Repeated draws are absorbed by the set, which also yields ascending order; count must not
  // exceed nbits, or the loop never ends.
  std::set<uint64_t> picked;
  while (int(picked.size()) < count) picked.insert(rng() % nbits);
  return std::vector<uint64_t>(picked.begin(), picked.end());
}

}  // namespace dunor::testing_core
