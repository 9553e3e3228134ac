/*
 * Builds reproducible test content and captures what is written to file descriptor 2. Both
 * generators advance the caller's engine, so their bytes depend on the seed and on the order of
 * calls. Capturing takes a pair of calls: the first redirects the descriptor and returns a saved
 * copy, which the second needs to restore it.
 */
#include "entry/entry_helpers.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace dunor::testing_entry {

Bytes random_bytes(std::mt19937_64& rng, size_t len) {
  Bytes b(len);
  size_t i = 0;
  // Whole 8-byte draws first, then one draw per leftover byte: 20 bytes take two draws plus four.
  for (; i + 8 <= len; i += 8) {
    uint64_t v = rng();
    memcpy(&b[i], &v, 8);
  }
  for (; i < len; ++i) b[i] = static_cast<uint8_t>(rng());
  return b;
}

Bytes text_bytes(std::mt19937_64& rng, size_t len) {
  static const char* const words[] = {"the",    "archive",  "entry", "of",      "disk",
                                      "sector", "refresh",  "and",   "payload", "codeword",
                                      "a",      "spinning", "is",    "written", "back"};
  Bytes b;
  b.reserve(len);
  while (b.size() < len) {
    const char* w = words[rng() % (sizeof words / sizeof words[0])];
    for (const char* c = w; *c && b.size() < len; ++c) b.push_back(static_cast<uint8_t>(*c));
    if (b.size() < len) b.push_back(rng() % 12 == 0 ? '\n' : ' ');
  }
  return b;
}

uint64_t test_seed(const char* what) {
  uint64_t seed = 20261222;
  if (const char* env = getenv("DUNOR_TEST_SEED")) seed = strtoull(env, nullptr, 0);
  printf("%s: seed %llu (set DUNOR_TEST_SEED to replay)\n", what,
         static_cast<unsigned long long>(seed));
  return seed;
}

int begin_capture_stderr(FILE** tmp) {
  fflush(stderr);
  *tmp = tmpfile();
  int saved = dup(2);
  dup2(fileno(*tmp), 2);
  return saved;
}

std::string read_captured_stderr(int saved_fd, FILE* tmp) {
  // Buffered output must reach the temporary file before descriptor 2 is switched back.
  fflush(stderr);
  dup2(saved_fd, 2);
  close(saved_fd);
  std::string out;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

}  // namespace dunor::testing_entry
