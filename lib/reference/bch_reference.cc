// The BCH core, the buffer drivers' processor paths and the bit-flip
// attempt, written the straightforward way.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bch/codec_internal.h"
#include "bch/core_internal.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/flip_internal.h"
#include "reference/reference.h"
#include "support/guard.h"

namespace dunor {
namespace {

// A locator of degree d has d + 1 coefficients, constant term first, so the arrays need one slot
// more than the largest degree.
constexpr int LOCATOR_SIZE = BCH_MAX_LOCATOR_DEGREE + 1;
// Also sizes the squaring buffers below: the square of a polynomial of degree L - 1 reaches degree
// 2L - 2, which takes 2L - 1 slots.
constexpr int MAX_SYNDROMES = 2 * BCH_MAX_LOCATOR_DEGREE;

// x^e by square-and-multiply over the bits of e, least significant first.
uint32_t gf_pow_bitwise(uint32_t x, uint64_t e, uint32_t poly, int m) {
  // For e = 5 (binary 101) the loop multiplies in x, skips x^2 and multiplies in x^4, giving x^5.
  // With e = 0 it returns 1 whatever x is.
  uint32_t result = 1;
  while (e != 0) {
    if (e & 1) result = gf_mul_bitwise(result, x, poly, m);
    x = gf_mul_bitwise(x, x, poly, m);
    e >>= 1;
  }
  return result;
}

// Encoder, remainder and syndromes of a received word whose length matches.
// Returns 1 with the syndromes written and *field set, 0 when the remainder
// is zero, -1 when memory runs out. The encoder is handed to the caller.
int word_syndromes(const uint8_t* codeword, size_t data_len, const BchCode* code,
                   BchEncoder** encoder_out, const GaloisField** field_out, uint32_t* syndromes) {
  // The encoder is stored in *encoder_out before anything else can fail, so the caller's guard
  // frees it on every later return.
  BchEncoder* enc = bch_encoder_new(code);
  if (enc == nullptr) return -1;
  *encoder_out = enc;
  uint8_t remainder[detail::BCH_MAX_PARITY_BYTES];
  bch_remainder(codeword, data_len, codeword + data_len, enc, remainder);
  // A zero remainder means the word is already a codeword. *field_out and the syndromes are then
  // left unset, so callers must test for 0 before using them.
  if (bch_register_is_zero(remainder, enc->parity_bytes)) return 0;
  const GaloisField* field = gf_get_field(code->m);
  if (field == nullptr) return -1;
  *field_out = field;
  // The generator divides the difference between the word and its remainder, so both take the same
  // values at the generator's roots. Evaluating the short remainder is enough.
  bch_syndromes_of_remainder(remainder, code->parity_bits, code->t, field, syndromes);
  return 1;
}

struct EncoderGuard {
  BchEncoder* enc = nullptr;
  ~EncoderGuard() { bch_encoder_free(enc); }
};

// Whether x^(2^m) = x modulo the monic lam of degree L >= 2.
bool splits_into_distinct_roots(const uint32_t* lam, int L, int m, const GaloisField* f) {
  // x^(2^m) - x is the product of (x - a) over all field elements a. The residue therefore comes
  // back as x exactly when lam has L distinct roots in the field. L >= 2 is needed because x
  // itself must already be a reduced residue.
  uint32_t r[MAX_SYNDROMES] = {};
  uint32_t s[MAX_SYNDROMES];
  r[1] = 1;
  for (int step = 0; step < m; ++step) {
    std::fill(s, s + 2 * L - 1, 0u);
    // In characteristic 2 the cross terms of a square cancel, so coefficient i just moves to 2i.
    // For L = 3, r0, r1 and r2 land squared in s[0], s[2] and s[4].
    for (int i = 0; i < L; ++i) s[2 * i] = gf_mul(r[i], r[i], f);
    // Reduction runs from the top degree down. As lam is monic, adding c * lam shifted by d - L
    // clears s[d] and otherwise changes only lower degrees, which later rounds handle: d = 4, then
    // 3, for L = 3.
    for (int d = 2 * L - 2; d >= L; --d) {
      uint32_t c = s[d];
      if (c == 0) continue;
      for (int i = 0; i <= L; ++i) s[d - L + i] ^= gf_mul(c, lam[i], f);
    }
    std::copy(s, s + L, r);
  }
  if (r[1] != 1) return false;
  for (int i = 0; i < L; ++i)
    if (i != 1 && r[i] != 0) return false;
  return true;
}

// Flips the guess and the L roots in a copy of the word and keeps the copy's
// data in out when its remainder, through the encoder's byte table, is zero.
int verify_guess(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                 const uint64_t* flips, int flip_count, const uint64_t* roots, int L,
                 const BchEncoder* encoder, uint8_t* out, FlipDecodeStats* stats) {
  // Running out of memory gives 0, the same answer as a rejected guess.
  MallocPtr<uint8_t> trial(malloc(codeword_len));
  if (!trial) return 0;
  memcpy(trial.get(), codeword, codeword_len);
  for (int i = 0; i < flip_count; ++i) detail::bch_flip_bit(trial.get(), flips[i]);
  for (int i = 0; i < L; ++i) detail::bch_flip_bit(trial.get(), roots[i]);
  uint8_t remainder[detail::BCH_MAX_PARITY_BYTES];
  // The remainder is recomputed over the whole changed copy, so acceptance does not rest on the
  // locator algebra, and out stays untouched until the check has passed.
  bch_remainder(trial.get(), data_len, trial.get() + data_len, encoder, remainder);
  if (!bch_register_is_zero(remainder, encoder->parity_bytes)) return 0;
  stats->verified++;
  memcpy(out, trial.get(), data_len);
  return 1;
}

}  // namespace

namespace reference {

// Finds the shortest recurrence that generates the 2t syndromes. The returned length L can exceed
// the degree the locator array holds, in which case only the first LOCATOR_SIZE coefficients are
// written. Callers must range-check L before indexing with it; -1 means the field was not
// available.
int bch_berlekamp_massey(const uint32_t* syndromes, int t, uint32_t poly, int m,
                         uint32_t* locator) {
  const GaloisField* field = gf_get_field(m);
  if (field == nullptr) return -1;
  uint32_t c[LOCATOR_SIZE] = {1};  // current locator
  uint32_t b[LOCATOR_SIZE] = {1};  // locator before the last length change
  uint32_t tmp[LOCATOR_SIZE];
  int L = 0;
  uint32_t last = 1;  // discrepancy at the last length change
  int shift = 1;      // steps since then
  for (int i = 0; i < 2 * t; ++i) {
    // The discrepancy is the difference between syndrome i and what the current locator predicts
    // from the earlier ones. For a single error with S0 = a, step 0 gives delta = a and the
    // locator 1 + ax; step 1 then gives S1 + a^2 = 0, so nothing changes.
    uint32_t delta = syndromes[i];
    // Coefficients beyond 32 are not kept, so they add nothing here.
    for (int k = 1; k <= L && k < LOCATOR_SIZE; ++k)
      if (i - k >= 0) delta ^= gf_mul_bitwise(c[k], syndromes[i - k], poly, m);
    if (delta == 0) {
      ++shift;
      continue;
    }
    // The locator is saved before the update because b must receive the old version if the length
    // changes below.
    memcpy(tmp, c, sizeof c);
    // Divides delta by last through logarithms. Neither is zero: delta was just tested, and last
    // starts at 1 and only takes tested deltas. With n = 15 and logs 3 and 10, the difference -7
    // wraps to 8.
    int64_t e = int64_t(field->log[delta]) - int64_t(field->log[last]);
    if (e < 0) e += field->n;
    uint32_t q = field->exp[e];
    for (int k = shift; k < LOCATOR_SIZE; ++k) c[k] ^= gf_mul_bitwise(q, b[k - shift], poly, m);
    // The length grows only when the present one is too short to explain i + 1 syndromes. At i = 0
    // with L = 0, a nonzero delta makes L = 1.
    if (2 * L <= i) {
      L = i + 1 - L;
      memcpy(b, tmp, sizeof b);
      last = delta;
      shift = 1;
    } else {
      ++shift;
    }
  }
  int kept = L < LOCATOR_SIZE ? L + 1 : LOCATOR_SIZE;
  memcpy(locator, c, kept * sizeof(uint32_t));
  return L;
}

// Tries each bit position in turn and writes those where the locator vanishes, in ascending order.
// A result below degree means that some roots are missing, repeated or outside the nbits of the
// word.
int bch_chien_search(const uint32_t* locator, int degree, uint64_t nbits, const GaloisField* field,
                     uint64_t* positions) {
  if (degree < 0 || degree > BCH_MAX_LOCATOR_DEGREE || nbits == 0) return 0;
  uint32_t n = field->n;
  // Bit p stands for the power nbits - 1 - p, and its locator root is the inverse of that power of
  // alpha. With n = 15 and nbits = 10 the walk starts at exp[6], which is alpha^-9, and reaches
  // alpha^0 at p = 9.
  uint32_t beta = field->exp[(n - (nbits - 1) % n) % n];
  uint32_t term[LOCATOR_SIZE];
  uint32_t step[LOCATOR_SIZE];
  for (int i = 0; i <= degree; ++i) {
    term[i] = locator[i] == 0
                  ? 0
                  : gf_mul_bitwise(locator[i], gf_pow_bitwise(beta, i, field->poly, field->m),
                                   field->poly, field->m);
    // Moving to the next bit multiplies the evaluation point by alpha, hence term i by alpha^i.
    // Term 0 is constant and is left out of the update.
    step[i] = field->exp[i % n];
  }
  int found = 0;
  for (uint64_t p = 0; p < nbits && found < degree; ++p) {
    uint32_t sum = 0;
    for (int i = 0; i <= degree; ++i) sum ^= term[i];
    if (sum == 0) positions[found++] = p;
    for (int i = 1; i <= degree; ++i)
      if (term[i] != 0) term[i] = gf_mul(term[i], step[i], field);
  }
  return found;
}


int bch_encode(const uint8_t* data, size_t data_len, const BchCode* code, uint8_t* out) {
  BchEncoder* enc = bch_encoder_new(code);
  if (enc == nullptr) return -1;
  uint8_t reg[BCH_GENERATOR_REGISTER_BYTES] = {};
  // The parity is complete before anything is written to out, and the data is then moved with
  // memmove, so out may overlap data.
  for (size_t i = 0; i < data_len; ++i) bch_lfsr_byte(reg, data[i], enc);
  if (data_len) memmove(out, data, data_len);
  memcpy(out + data_len, reg, enc->parity_bytes);
  bch_encoder_free(enc);
  return 0;
}

}  // namespace reference

namespace reference {

int bch_locate_errors(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                      const BchCode* code, uint64_t* positions) {
  if (!detail::bch_codeword_length_matches(codeword_len, data_len, code)) return -1;
  EncoderGuard guard;
  const GaloisField* field = nullptr;
  uint32_t syndromes[2 * BCH_MAX_LOCATOR_DEGREE];
  int s = word_syndromes(codeword, data_len, code, &guard.enc, &field, syndromes);
  if (s <= 0) return s;
  uint32_t locator[LOCATOR_SIZE];
  int L = reference::bch_berlekamp_massey(syndromes, code->t, field->poly, field->m, locator);
  // The bound here is the capacity of the arrays, not code->t, because positions are only reported
  // and nothing is corrected. The caller's array must have room for BCH_MAX_LOCATOR_DEGREE
  // entries.
  if (L < 1 || L > BCH_MAX_LOCATOR_DEGREE) return -1;
  // Counts parity bits rather than parity bytes, so padding in the last parity byte is never
  // searched.
  uint64_t nbits = 8 * uint64_t(data_len) + code->parity_bits;
  int found = reference::bch_chien_search(locator, L, nbits, field, positions);
  return found > 0 ? found : -1;
}

int bch_decode(const uint8_t* codeword, size_t codeword_len, size_t data_len, const BchCode* code,
               uint8_t* data_out, int* corrected) {
  if (corrected) *corrected = 0;
  if (!detail::bch_codeword_length_matches(codeword_len, data_len, code)) return -1;
  EncoderGuard guard;
  const GaloisField* field = nullptr;
  uint32_t syndromes[2 * BCH_MAX_LOCATOR_DEGREE];
  int s = word_syndromes(codeword, data_len, code, &guard.enc, &field, syndromes);
  if (s < 0) return -1;
  if (s == 0) {
    if (data_len) memmove(data_out, codeword, data_len);
    return 0;
  }
  // Corrections go to a private copy, so data_out is written only after every check has passed.
  MallocPtr<uint8_t> work(malloc(codeword_len));
  if (!work) return -1;
  memcpy(work.get(), codeword, codeword_len);
  uint32_t locator[LOCATOR_SIZE];
  int L = reference::bch_berlekamp_massey(syndromes, code->t, field->poly, field->m, locator);
  if (L < 1 || L > code->t) return -1;
  uint64_t positions[BCH_MAX_LOCATOR_DEGREE];
  uint64_t nbits = 8 * uint64_t(data_len) + code->parity_bits;
  int found = reference::bch_chien_search(locator, L, nbits, field, positions);
  // Bits are numbered from the most significant bit of byte 0: position 10 is byte 1, mask 0x20.
  for (int i = 0; i < found; ++i) work[positions[i] / 8] ^= uint8_t(0x80u >> (positions[i] % 8));
  // A locator of degree L must yield L positions inside the word; with fewer, the error pattern is
  // not explained and the changed copy is dropped.
  if (found != L) return -1;
  if (corrected) *corrected = found;
  uint8_t remainder[detail::BCH_MAX_PARITY_BYTES];
  bch_remainder(work.get(), data_len, work.get() + data_len, guard.enc, remainder);
  if (!bch_register_is_zero(remainder, guard.enc->parity_bytes)) return -1;
  if (data_len) memcpy(data_out, work.get(), data_len);
  return 0;
}

int bch_codeword_syndromes(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                           const BchCode* code, uint32_t* syndromes) {
  if (!code || !codeword || !syndromes) return -1;
  if (!detail::bch_codeword_length_matches(codeword_len, data_len, code)) return -1;
  EncoderGuard guard;
  const GaloisField* field = nullptr;
  int s = word_syndromes(codeword, data_len, code, &guard.enc, &field, syndromes);
  // The helper's codes are remapped: 0 means syndromes were written, 1 means the word has none to
  // report and the array is untouched.
  return s < 0 ? -1 : s == 0 ? 1 : 0;
}

}  // namespace reference

namespace detail {

uint64_t bch_encode_buffer_reference(const uint8_t* data, uint64_t data_len, const BchCode* code,
                                     uint8_t* out) {
  if (data_len == 0) return bch_encode_empty(code, out);
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  uint64_t p = 0, o = 0;
  while (p < data_len) {
    // Only the last codeword may be short. With k = 100, pb = 10 and 250 data bytes, the pieces
    // are 100, 100 and 50, starting at output offsets 0, 110 and 220, and 280 bytes are written.
    uint64_t c = data_len - p < k ? data_len - p : k;
    if (bch_encode(data + p, c, code, out + o) != 0) return 0;
    p += c;
    o += c + pb;
  }
  return o;
}

int bch_decode_buffer_reference(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                                const BchCode* code, uint8_t* out, int64_t* corrected) {
  if (data_len == 0) return bch_decode_empty(encoded, encoded_len, code, out, corrected);
  *corrected = 0;
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  uint64_t p = 0, o = 0;
  int64_t sum = 0;
  while (p < data_len) {
    uint64_t c = data_len - p < k ? data_len - p : k;
    // o never exceeds encoded_len here, so the subtraction cannot wrap.
    if (c + pb > encoded_len - o) return -1;
    int cw = 0;
    // A failure here leaves the earlier codewords' data in out while *corrected stays 0, so out
    // has meaning only when 0 is returned.
    if (bch_decode(encoded + o, c + pb, c, code, out + p, &cw) != 0) return -1;
    sum += cw;
    p += c;
    o += c + pb;
  }
  // Bytes left over after the last codeword make the whole buffer invalid.
  if (o != encoded_len) return -1;
  *corrected = sum;
  return 0;
}

int bch_flip_decode_attempt_reference(const uint32_t* syndromes, const uint8_t* codeword,
                                      size_t codeword_len, size_t data_len, int m, int t,
                                      int parity_bits, const uint64_t* flips, int flip_count,
                                      const GaloisField* field, const BchEncoder* encoder,
                                      uint8_t* out, FlipDecodeStats* stats) {
  // The syndromes must already account for the guessed flips, since the located roots are applied
  // on top of them. Returns 1 when out received the data and 0 otherwise.
  if (!bch_flip_attempt_arguments_sound(syndromes, codeword, codeword_len, data_len, m, t,
                                        parity_bits, flips, flip_count, field, encoder, out))
    return 0;
  FlipDecodeStats ignored{};
  if (!stats) stats = &ignored;
  const uint64_t nbits = 8 * static_cast<uint64_t>(data_len) + static_cast<uint64_t>(parity_bits);

  uint32_t lam[BCH_MAX_LOCATOR_DEGREE + 1];
  int L = reference::bch_berlekamp_massey(syndromes, t, field->poly, m, lam);
  stats->attempts++;
  // This test must come before lam[L] is read, as L may lie beyond the array.
  if (L < 0 || L > t) return 0;

  // A locator whose top coefficient vanished has a lower true degree and so
  // fewer than L roots; it has no inverse to make it monic either.
  if (L >= 2 && lam[L] == 0) return 0;
  const uint32_t top = lam[L];
  // With n = 15 and log 4 the inverse is exp[11]. A zero top can reach this line only for L = 1,
  // where the factor 1 leaves a constant locator that the search below rejects.
  const uint32_t inverse = top ? field->exp[(field->n - field->log[top]) % field->n] : 1;
  for (int i = 0; i <= L; ++i) lam[i] = gf_mul(lam[i], inverse, field);
  // Costs m squarings instead of a walk over the whole word, so hopeless locators are dropped
  // early.
  if (L >= 2 && !splits_into_distinct_roots(lam, L, m, field)) return 0;
  stats->locators_accepted++;

  uint64_t roots[BCH_MAX_LOCATOR_DEGREE];
  // Distinct roots may still lie outside the word, so all L must be found within nbits. With L = 0
  // the search is skipped and the guess is checked alone.
  if (L > 0 && reference::bch_chien_search(lam, L, nbits, field, roots) < L) return 0;
  return verify_guess(codeword, codeword_len, data_len, flips, flip_count, roots, L, encoder, out,
                      stats);
}

}  // namespace detail

}  // namespace dunor
