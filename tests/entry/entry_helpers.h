// Content generators and damage helpers shared by the entry tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace dunor::testing_entry {

using Bytes = std::vector<uint8_t>;

// Uniformly random bytes: lzip cannot shrink them.
Bytes random_bytes(std::mt19937_64& rng, size_t len);

// Words from a small vocabulary with spaces and newlines: compresses well.
Bytes text_bytes(std::mt19937_64& rng, size_t len);

// A seed for one test: fixed unless DUNOR_TEST_SEED is set in the
// environment; printed so that a failure can be replayed.
uint64_t test_seed(const char* what);

// Flips code bit p of a codeword laid out data-then-parity: bit 7 - p % 8
// of byte p / 8.
inline void flip_bit(uint8_t* word, uint64_t p) {
  word[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8));
}

// Owns a malloc'd block handed out by the library.
struct Owned {
  uint8_t* p = nullptr;
  ~Owned() { free(p); }
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  uint8_t** out() {
    free(p);
    p = nullptr;
    return &p;
  }
  Bytes bytes(uint64_t len) const { return Bytes(p, p + len); }
};

// Runs fn with standard error redirected to a temporary file and returns
// what was written there.
template <typename Fn>
std::string capture_stderr(Fn&& fn);

std::string read_captured_stderr(int saved_fd, FILE* tmp);
int begin_capture_stderr(FILE** tmp);

template <typename Fn>
std::string capture_stderr(Fn&& fn) {
  FILE* tmp = nullptr;
  int saved = begin_capture_stderr(&tmp);
  fn();
  return read_captured_stderr(saved, tmp);
}

}  // namespace dunor::testing_entry
