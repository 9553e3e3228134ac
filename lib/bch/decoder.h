// Error location and correction of one received codeword.
//
// The syndromes of the word (its remainder evaluated at alpha^1 ..
// alpha^2t) feed the Berlekamp-Massey algorithm, which finds the error
// locator Lambda(x) = 1 + lambda_1 x + ... + lambda_L x^L; a Chien search
// then tries every code bit p of the word, which is in error when Lambda
// vanishes at alpha^-(N-1-p), the inverse of the power that bit carries.
//
// Positions: bit p of a received word of data_len data bytes and its parity
// bytes is bit 7 - p % 8 of byte p / 8, from 0 to N - 1 with N = 8 * data_len
// + parity_bits (data bits first, then parity bits; the padding at the end of
// the last parity byte is no position). Positions are reported ascending.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/code.h"
#include "bch/galois.h"

namespace dunor {

// Most coefficients a locator keeps beyond lambda_0: the largest t. Locators
// are arrays of BCH_MAX_LOCATOR_DEGREE + 1 coefficients.
inline constexpr int BCH_MAX_LOCATOR_DEGREE = 32;

// Berlekamp-Massey over all 2t syndromes (S_j at index j - 1) in the field
// of (poly, m), which the caller has already built with gf_get_field(m).
// Writes lambda_0 .. lambda_L to locator (room for 33 coefficients; only the
// 33 kept ones when L exceeds 32) and returns L, which may exceed t and 32
// for words with too many errors. Returns -1 only when the field cannot be
// had. With t = 0 it returns 0 and locator[0] = 1.
int bch_berlekamp_massey(const uint32_t* syndromes, int t, uint32_t poly, int m, uint32_t* locator);

// Chien search of a locator of degree L (0 to 32) over a word of nbits code
// bits in field: writes each position p with Lambda(alpha^-(nbits-1-p)) = 0
// to positions, ascending, and stops after L of them or at the end of the
// word. Returns the count found. positions needs room for L entries.
int bch_chien_search(const uint32_t* locator, int degree, uint64_t nbits, const GaloisField* field,
                     uint64_t* positions);

// The error positions of a received word of codeword_len bytes carrying
// data_len data bytes. No bit is flipped, the locator degree is not held to
// t and not every root need be found, so words with more than t errors
// still give candidate positions. positions needs room for 32 entries.
// Returns the count k >= 1 written, 0 when the word is a codeword, -1 when
// codeword_len is not data_len + parity bytes, memory runs out, the locator
// degree is below 1 or above 32, or no position is found.
int bch_locate_errors(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                      const BchCode* code, uint64_t* positions);

// Corrects up to t bit errors of a received word of codeword_len bytes
// carrying data_len data bytes (data_len at most the code's k). Returns 0 and
// writes the data_len corrected data bytes to data_out, or -1 with data_out
// untouched: wrong codeword_len, memory exhausted, a locator of degree below
// 1 or above t, fewer roots than its degree, or a nonzero remainder after the
// flips (a miscorrection caught). corrected may be null; when given it is
// set to 0 on entry and to the number of flipped bits once they all are
// found (kept when the final remainder check then fails). The received word
// is never modified. A word more than t bits from its codeword but within t
// of another decodes to that other codeword's data with result 0.
int bch_decode(const uint8_t* codeword, size_t codeword_len, size_t data_len, const BchCode* code,
               uint8_t* data_out, int* corrected);

}  // namespace dunor
