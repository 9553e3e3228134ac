// The seed of a random test: DUNOR_TEST_SEED when it is set, so that a
// failure replays exactly, otherwise a fresh one. Printed either way (and
// recorded in the test's XML properties) so that every failure names the
// seed that produced it.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace dunor::test {

inline uint64_t test_seed(const char* what) {
  uint64_t seed;
  if (const char* env = getenv("DUNOR_TEST_SEED"); env && *env) {
    seed = strtoull(env, nullptr, 0);
  } else {
    std::random_device rd;
    seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  printf("%s: seed %" PRIu64 " (replay with DUNOR_TEST_SEED=%" PRIu64 ")\n", what, seed, seed);
  fflush(stdout);
  if (::testing::UnitTest::GetInstance()->current_test_info())
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

}  // namespace dunor::test
