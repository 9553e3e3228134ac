// Shared equipment of the archive tests.
#pragma once

#include <cstdint>

namespace dunor {

// Seed for randomised tests: DUNOR_TEST_SEED when set, else a fresh one. Tests
// print it so that a failure can be repeated.
uint64_t test_seed();

}  // namespace dunor
