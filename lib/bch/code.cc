/*
 * Answers code selection and size queries from the constant tables in the header, keeping no state
 * of its own. Selection walks the field degrees upward and resolves a grid id to its row; the size
 * functions work from that row and dereference it unchecked, so callers must rule out null first.
 */
#include "bch/code.h"

namespace dunor {

const BchCode* bch_code_by_id(uint16_t id) {
  for (const BchCode& c : BCH_CODES)
    if (c.id == id) return &c;
  return nullptr;
}

const BchCode* bch_choose_code(uint64_t data_len, int t) {
  // The range test comes first because t indexes a 33-entry array.
  if (t < 1 || t > 32 || BCH_STRENGTH_COLUMN[t] < 0) return nullptr;
  int col = BCH_STRENGTH_COLUMN[t];
  for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
    uint16_t id = BCH_CHOICE_TABLE[m - BCH_MIN_M][col];
    // For t = 4, m = 7 and 8 are skipped: 8 * 8 * 4 = 256 exceeds n = 255.
    if (id == 0) continue;
    const BchCode* c = bch_code_by_id(id);
    // n >= 8 * data_len + m * t, compared as data_len <= k so that no data
    // size can wrap round into a fit.
    if (c && data_len <= bch_data_bytes(c)) return c;
  }
  return nullptr;
}

uint32_t bch_data_bytes(const BchCode* code) { return (code->n - code->parity_bits) / 8; }

uint32_t bch_parity_bytes(const BchCode* code) { return (code->parity_bits + 7u) / 8u; }

uint64_t bch_codeword_size(uint64_t data_len, const BchCode* code) {
  return data_len + bch_parity_bytes(code);
}

uint64_t bch_encoded_size(uint64_t data_len, const BchCode* code) {
  uint64_t pb = bch_parity_bytes(code);
  if (data_len == 0) return pb;
  uint64_t k = bch_data_bytes(code);
  uint64_t words = data_len / k + (data_len % k != 0);
  return data_len + words * pb;
}

int bch_encoded_size_checked(uint64_t data_len, const BchCode* code, uint64_t* out) {
  uint64_t pb = bch_parity_bytes(code);
  if (data_len == 0) {
    *out = pb;
    return 0;
  }
  uint64_t k = bch_data_bytes(code);
  // Rounds up without forming data_len + k - 1, which could wrap: 31 bytes at k = 15 give 2 + 1 =
  // 3 codewords.
  uint64_t words = data_len / k + (data_len % k != 0);
  uint64_t parity = 0, total = 0;
  if (__builtin_mul_overflow(words, pb, &parity) ||
      __builtin_add_overflow(data_len, parity, &total))
    return -1;
  *out = total;
  return 0;
}

int bch_strength_for_level(unsigned level) {
  return level < BCH_LEVEL_STRENGTH.size() ? BCH_LEVEL_STRENGTH[level] : -1;
}

}  // namespace dunor
