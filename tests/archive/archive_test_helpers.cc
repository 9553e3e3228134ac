#include "archive_test_helpers.h"

#include <cstdlib>
#include <random>

namespace dunor {

uint64_t test_seed() {
  if (const char* s = getenv("DUNOR_TEST_SEED")) return strtoull(s, nullptr, 0);
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

}  // namespace dunor
