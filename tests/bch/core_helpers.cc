#include "core_helpers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "bch/encoder.h"

namespace dunor::testing_core {

std::mt19937_64 seeded_rng() {
  uint64_t seed;
  if (const char* s = getenv("DUNOR_TEST_SEED"))
    seed = strtoull(s, nullptr, 0);
  else
    seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  printf("seed %llu (replay with DUNOR_TEST_SEED=%llu)\n", (unsigned long long)seed,
         (unsigned long long)seed);
  return std::mt19937_64(seed);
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
  std::set<uint64_t> picked;
  while (int(picked.size()) < count) picked.insert(rng() % nbits);
  return std::vector<uint64_t>(picked.begin(), picked.end());
}

}  // namespace dunor::testing_core
