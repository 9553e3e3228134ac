// The table of the 82 binary BCH codes the archive format knows.
//
// A code is a narrow-sense primitive BCH code over GF(2^m), m = 7 to 22,
// correcting t = 1, 2, 4, 8, 16 or 32 bit errors per codeword, used shortened:
// a codeword carries at most k = (n - m*t) / 8 whole data bytes followed by
// (m*t + 7) / 8 parity bytes. The table holds exactly the pairs (m, t) whose
// parity is at most one eighth of the full length n = 2^m - 1, ordered by m
// and then t; a code's id is its position in that order plus one, and stored
// data names its code by that id.
#pragma once

#include <array>
#include <cstdint>

namespace dunor {

// One constant row of the code table. Rows are never freed.
struct BchCode {
  uint16_t id;                // 1 to 82, row position + 1
  uint8_t m;                  // field degree, 7 to 22
  uint8_t t;                  // correctable bit errors per codeword
  uint16_t parity_bits;       // m * t, the generator's degree
  uint32_t n;                 // full codeword length in bits, 2^m - 1
  uint16_t generator_bytes;   // packed generator length: parity_bits / 8 + 1
  uint16_t generator_offset;  // where the generator starts in BCH_GENERATORS
};

inline constexpr int BCH_MIN_M = 7;
inline constexpr int BCH_MAX_M = 22;
inline constexpr int BCH_CODE_COUNT = 82;
inline constexpr int BCH_STRENGTH_COUNT = 6;
inline constexpr std::array<int, BCH_STRENGTH_COUNT> BCH_STRENGTHS = {1, 2, 4, 8, 16, 32};

namespace detail {

constexpr std::array<BchCode, BCH_CODE_COUNT> build_code_table() {
  std::array<BchCode, BCH_CODE_COUNT> rows{};
  int count = 0;
  uint32_t offset = 0;
  for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
    uint32_t n = (1u << m) - 1;
    for (int t : BCH_STRENGTHS) {
      if (8u * m * t > n) continue;
      uint16_t parity = static_cast<uint16_t>(m * t);
      uint16_t gbytes = static_cast<uint16_t>(parity / 8 + 1);
      rows[count] = BchCode{static_cast<uint16_t>(count + 1), static_cast<uint8_t>(m),
                            static_cast<uint8_t>(t), parity, n, gbytes,
                            static_cast<uint16_t>(offset)};
      offset += gbytes;
      ++count;
    }
  }
  // A table of another size than the format's would not compile.
  if (count != BCH_CODE_COUNT) throw "code table size";
  return rows;
}

constexpr std::array<std::array<uint16_t, BCH_STRENGTH_COUNT>, BCH_MAX_M - BCH_MIN_M + 1>
build_choice_table(const std::array<BchCode, BCH_CODE_COUNT>& codes) {
  std::array<std::array<uint16_t, BCH_STRENGTH_COUNT>, BCH_MAX_M - BCH_MIN_M + 1> grid{};
  for (const BchCode& c : codes) {
    for (int col = 0; col < BCH_STRENGTH_COUNT; ++col)
      if (BCH_STRENGTHS[col] == c.t) grid[c.m - BCH_MIN_M][col] = c.id;
  }
  return grid;
}

constexpr std::array<int8_t, 33> build_strength_column() {
  std::array<int8_t, 33> col{};
  for (auto& c : col) c = -1;
  for (int i = 0; i < BCH_STRENGTH_COUNT; ++i) col[BCH_STRENGTHS[i]] = static_cast<int8_t>(i);
  return col;
}

}  // namespace detail

// The 82 rows in id order.
inline constexpr std::array<BchCode, BCH_CODE_COUNT> BCH_CODES = detail::build_code_table();

// Ids by [m - 7][strength column]; 0 where the pair has no code.
inline constexpr auto BCH_CHOICE_TABLE = detail::build_choice_table(BCH_CODES);

// Column of BCH_CHOICE_TABLE for a strength t (index 0 to 32); -1 for a t of
// no family (index 0 included).
inline constexpr std::array<int8_t, 33> BCH_STRENGTH_COLUMN = detail::build_strength_column();

// Strength of a protection level 0 to 7 (level 0: no protection).
inline constexpr std::array<int, 8> BCH_LEVEL_STRENGTH = {0, 1, 2, 4, 8, 16, 32, 32};

// Total length of the packed generator polynomials.
inline constexpr int BCH_GENERATORS_SIZE =
    BCH_CODES[BCH_CODE_COUNT - 1].generator_offset + BCH_CODES[BCH_CODE_COUNT - 1].generator_bytes;
static_assert(BCH_GENERATORS_SIZE == 1613);

// The row with this id, or null for 0 and ids above 82.
const BchCode* bch_code_by_id(uint16_t id);

// The code of strength t with the smallest m whose single codeword holds all
// data_len bytes (data_len <= k), or null: for a t outside the families, or
// data that needs more than one codeword even at m = 22.
const BchCode* bch_choose_code(uint64_t data_len, int t);

// k: whole data bytes per codeword, (n - parity_bits) / 8.
uint32_t bch_data_bytes(const BchCode* code);

// Parity bytes per codeword, (parity_bits + 7) / 8.
uint32_t bch_parity_bytes(const BchCode* code);

// Size of one codeword carrying data_len data bytes: data_len + parity bytes.
uint64_t bch_codeword_size(uint64_t data_len, const BchCode* code);

// Bytes of data_len data bytes framed as codewords of k data bytes each (the
// last one shortened); empty data is one parity-only codeword. 64-bit
// unsigned arithmetic: sizes near 2^64 wrap, see bch_encoded_size_checked.
uint64_t bch_encoded_size(uint64_t data_len, const BchCode* code);

// The same size without wrapping: 0 and *out set when it fits in 64 bits,
// -1 when it does not (out untouched).
int bch_encoded_size_checked(uint64_t data_len, const BchCode* code, uint64_t* out);

// Strength of a protection level 0 to 7; -1 for any greater level.
int bch_strength_for_level(unsigned level);

}  // namespace dunor
