// A full-length codeword of random data, shared by the BCH benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "bch/code.h"
#include "bch/encoder.h"

namespace dunor {

struct Word {
  const BchCode* code;
  std::vector<uint8_t> data, codeword;
};

// k random data bytes (seeded) and their codeword under code `id`.
inline Word make_word(uint16_t id, uint64_t seed) {
  Word w;
  w.code = bch_code_by_id(id);
  std::mt19937_64 rng(seed);
  w.data.resize(bch_data_bytes(w.code));
  for (auto& b : w.data) b = uint8_t(rng());
  w.codeword.resize(w.data.size() + bch_parity_bytes(w.code));
  bch_encode(w.data.data(), w.data.size(), w.code, w.codeword.data());
  return w;
}

}  // namespace dunor
