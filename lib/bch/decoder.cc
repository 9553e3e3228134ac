// Berlekamp-Massey, the Chien search (both in bch/locator.h), and the two
// decoding operations built on them: bch_locate_errors (positions only, for
// the list decoders) and bch_decode (corrected data).
//
// The public Berlekamp-Massey runs all 2t steps, the even syndromes
// included, with a locator of at most 33 coefficients; terms beyond degree
// 32 are not kept. The Chien search starts each term at lambda_i * beta^i
// with beta = alpha^-(N-1), the inverse power of position 0 of a word of N
// bits, and steps term i by alpha^i per position, so a shortened word is
// searched over its N bits only.
#include "bch/decoder.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "bch/core_internal.h"
#include "bch/encoder.h"
#include "bch/field_ops.h"
#include "bch/locator.h"
#include "support/guard.h"

namespace dunor {
namespace {

constexpr int LOCATOR_SIZE = BCH_MAX_LOCATOR_DEGREE + 1;



}  // namespace

int bch_berlekamp_massey(const uint32_t* syndromes, int t, uint32_t poly, int m,
                         uint32_t* locator) {
  const GaloisField* field = gf_get_field(m);
  if (field == nullptr) return -1;
  return detail::bch_locator_from_syndromes(syndromes, t, INT_MAX, false,
                                            detail::BitwiseTables(field, poly, m), locator);
}

int bch_chien_search(const uint32_t* locator, int degree, uint64_t nbits, const GaloisField* field,
                     uint64_t* positions) {
  return detail::bch_chien_roots(locator, degree, nbits, detail::WideTables(field), positions);
}

namespace detail {

int bch_word_syndromes(const uint8_t* codeword, size_t data_len, const BchCode* code,
                       const BchSharedField** field_out, uint32_t* syndromes) {
  const BchSharedEncoder* enc = bch_shared_encoder(code);
  if (enc == nullptr) return -1;
  uint8_t residue[BCH_MAX_PARITY_BYTES];
  if (!bch_residue(enc, codeword, data_len, codeword + data_len, residue)) return 0;
  const BchSharedField* field = bch_shared_field(code->m);
  if (field == nullptr) return -1;
  *field_out = field;
  bch_syndromes_of_residue(residue, code->parity_bits, code->t, field, syndromes);
  return 1;
}

}  // namespace detail

namespace {

// Whether flipping the bits at positions turns the word into a codeword:
// the generator divides a binary word exactly when the word vanishes at
// alpha^j for the odd j below 2t (the even ones follow by squaring), and
// flipping bit p adds alpha^(j (N-1-p)) to S_j. Equivalent to the
// remainder check of the reference, without recomputing the parity.
bool flips_clear_syndromes(const uint32_t* syndromes, int t, const uint64_t* positions, int count,
                           uint64_t nbits, const GaloisField& f) {
  uint32_t odd[BCH_MAX_LOCATOR_DEGREE];
  for (int k = 0; k < t; ++k) odd[k] = syndromes[2 * k];
  for (int i = 0; i < count; ++i) {
    uint64_t power = nbits - 1 - positions[i];
    uint32_t q = static_cast<uint32_t>(power < f.n ? power : power % f.n);
    uint32_t e = q, step = 2 * q >= f.n ? 2 * q - f.n : 2 * q;
    for (int k = 0; k < t; ++k) {
      odd[k] ^= f.exp[e];
      e += step;
      if (e >= f.n) e -= f.n;
    }
  }
  for (int k = 0; k < t; ++k)
    if (odd[k] != 0) return false;
  return true;
}

}  // namespace

int bch_locate_errors(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                      const BchCode* code, uint64_t* positions) {
  if (!detail::bch_codeword_length_matches(codeword_len, data_len, code)) return -1;
  const detail::BchSharedField* field = nullptr;
  uint32_t syndromes[2 * BCH_MAX_LOCATOR_DEGREE];
  int s = detail::bch_word_syndromes(codeword, data_len, code, &field, syndromes);
  if (s <= 0) return s;
  uint32_t locator[LOCATOR_SIZE];
  // The syndromes are a binary word's, and a locator beyond 32 is refused.
  int L = detail::bch_locator_from_syndromes(syndromes, code->t, BCH_MAX_LOCATOR_DEGREE, true,
                                             detail::WideTables(&field->field), locator);
  if (L < 1 || L > BCH_MAX_LOCATOR_DEGREE) return -1;
  uint64_t nbits = 8 * uint64_t(data_len) + code->parity_bits;
  int found = detail::bch_find_error_positions(locator, L, nbits, field, positions);
  return found > 0 ? found : -1;
}

namespace {

// The data of a word with the bits at positions (ascending, inside the
// word) flipped, to data_out.
void write_corrected(const uint8_t* codeword, size_t data_len, const uint64_t* positions, int count,
                     uint8_t* data_out) {
  detail::bch_copy_data(data_out, codeword, data_len);
  for (int i = 0; i < count; ++i)
    if (positions[i] < 8 * uint64_t(data_len))
      data_out[positions[i] / 8] ^= uint8_t(0x80u >> (positions[i] % 8));
}

}  // namespace

int bch_decode(const uint8_t* codeword, size_t codeword_len, size_t data_len, const BchCode* code,
               uint8_t* data_out, int* corrected) {
  if (corrected) *corrected = 0;
  const detail::BchSharedEncoder* enc = detail::bch_shared_encoder(code);
  if (enc == nullptr) return -1;
  if (codeword_len < size_t(enc->parity_bytes) || codeword_len - enc->parity_bytes != data_len)
    return -1;
  uint8_t residue[detail::BCH_MAX_PARITY_BYTES];
  if (!detail::bch_residue(enc, codeword, data_len, codeword + data_len, residue)) {
    detail::bch_copy_data(data_out, codeword, data_len);
    return 0;
  }
  return detail::bch_decode_residue(codeword, data_len, code, residue, data_out, corrected);
}

namespace detail {

int bch_decode_residue(const uint8_t* codeword, size_t data_len, const BchCode* code,
                       const uint8_t* residue, uint8_t* data_out, int* corrected) {
  const detail::BchSharedEncoder* enc = detail::bch_shared_encoder(code);
  if (enc == nullptr) return -1;
  const detail::BchSharedField* field = detail::bch_shared_field(code->m);
  if (field == nullptr) return -1;
  const GaloisField& f = field->field;
  uint64_t positions[BCH_MAX_LOCATOR_DEGREE];
  const uint64_t nbits = 8 * uint64_t(data_len) + code->parity_bits;
  if (code->t == 1 && code->parity_bits == code->m && nbits <= f.n) {
    // One error at most: the residue, of degree below m, is S_1 = R(alpha)
    // itself, Berlekamp-Massey gives 1 + S_1 x (S_2 = S_1^2 leaves nothing
    // to add), and its root 1 / S_1 names q = log S_1.
    uint32_t v = 0;
    for (int i = 0; i < enc->parity_bytes; ++i) v = (v << 8) | residue[i];
    const uint32_t q = f.log[v >> (8 * enc->parity_bytes - code->parity_bits)];
    if (q >= nbits) return -1;
    positions[0] = nbits - 1 - q;
    if (corrected) *corrected = 1;
    write_corrected(codeword, data_len, positions, 1, data_out);
    return 0;
  }
  uint32_t syndromes[2 * BCH_MAX_LOCATOR_DEGREE];
  detail::bch_syndromes_of_residue(residue, code->parity_bits, code->t, field, syndromes);
  uint32_t locator[LOCATOR_SIZE];
  // The syndromes are a binary word's, and a locator beyond t is refused.
  int L = detail::bch_locator_from_syndromes(syndromes, code->t, code->t, true,
                                             detail::WideTables(&f), locator);
  if (L < 1 || L > code->t) return -1;
  int found = detail::bch_find_error_positions(locator, L, nbits, field, positions);
  if (found != L) return -1;
  if (corrected) *corrected = found;
  // Within n bits the flips always leave a codeword: the shortest LFSR of
  // S_1 .. S_2t with L <= t distinct roots X_i makes S_j = sum Y_i X_i^j,
  // S_2j = S_j^2 forces every Y_i to 1 (the X_i^2 are distinct), so the
  // flips clear every syndrome. Longer words repeat positions' powers.
  if (nbits > f.n && !flips_clear_syndromes(syndromes, code->t, positions, found, nbits, f))
    return -1;
  write_corrected(codeword, data_len, positions, found, data_out);
  return 0;
}

}  // namespace detail


}  // namespace dunor
