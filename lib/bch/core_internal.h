// Inside the BCH core: the shared, immutable encoders and fields that the
// fast paths use, and the fast primitives themselves (exposed for the tests
// that compare them with the straightforward forms of the reference
// library, reference/reference.h).
//
// Sharing. Each code's encoder and each degree's field are built once, on
// first use, under a mutex, and published through an atomic pointer (the
// slots below). Once published they never change and the library never
// frees them, so any number of threads may use them at once; only the
// test-only library (testonly/testonly.h) takes them out of their slots
// again, between tests. A build that runs out of memory publishes nothing
// and is tried again by the next call. gf_get_field (galois.h) hands out the
// field member of these records, read-only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "bch/code.h"
#include "bch/encoder.h"
#include "bch/galois.h"

namespace dunor::detail {

// The largest code's parity (m = 22, t = 32): 704 bits, in 88 bytes or
// eleven 64-bit words. Every parity register, residue and remainder fits.
inline constexpr int BCH_MAX_PARITY_BYTES = 88;
inline constexpr int BCH_MAX_PARITY_WORDS = 11;
static_assert(BCH_MAX_PARITY_BYTES == (BCH_CODES.back().parity_bits + 7) / 8);
static_assert(BCH_MAX_PARITY_WORDS == (BCH_CODES.back().parity_bits + 63) / 64);

// Words of the widest carry-less folding chunk (shared.cc): an even number
// above the register's words, 12 for eleven.
inline constexpr int BCH_FOLD_CHUNK_WORDS = 2 * ((BCH_MAX_PARITY_WORDS + 2) / 2);

// The encoder of one code for the fast paths.
//
// The register is held in `words` 64-bit words, left-aligned: the r parity
// bits are the top r bits of the words taken most significant first, and
// the bits below are 0. Feeding 64 data bits D into the register A (top word
// A[0]) gives (A[1..] shifted up one word) XOR T((A[0] ^ D)), where T(v) =
// v(x) * x^r mod g(x), left-aligned. T is linear in v, so it is the XOR of
// eight table rows, one per byte of v (slicing by 8): slice s, row b holds
// T(b << (56 - 8 s)). Slice 7 alone gives the byte step.
struct BchSharedEncoder {
  const BchCode* code;
  BchEncoder* bytes;     // owned: the byte-table encoder slice 7 comes from
  int32_t parity_bits;   // r
  int32_t parity_bytes;  // (r + 7) / 8
  int32_t words;         // (r + 63) / 64
  uint8_t last_mask;     // mask of the code bits in the last parity byte
  uint64_t* slices;      // owned: 8 * 256 * words words, slice s row b at (s * 256 + b) * words
  // Constants of carry-less folding (shared.cc): with S = 2 ceil((words +
  // 1) / 2) the words of a fold chunk, K_k = x^(64 (S + k)) mod g(x) for k
  // = 0 .. S - 1, word w of K_k holding the coefficients of x^(64 w) ..
  // x^(64 w + 63). Stored in pairs for 128-bit loads: pair (j * words + w)
  // is word w of K_(2j) then word w of K_(2j+1).
  uint64_t fold_keys[BCH_FOLD_CHUNK_WORDS * BCH_FOLD_CHUNK_WORDS];
};

// GF(2^m) for the fast paths: the tables of GaloisField (exp, log; owned
// here) and a basis for solving y^2 + y = c.
struct BchSharedField {
  GaloisField field;    // exp and log are the tables below
  uint32_t* exp_table;  // owned, 2^m entries
  uint32_t* log_table;  // owned, 2^m entries
  // y^2 + y = c is linear in y over GF(2). quad_image[b] is an image vector
  // whose highest set bit is b (0 when none has), quad_preimage[b] a y that
  // maps to it.
  uint32_t quad_image[32];
  uint32_t quad_preimage[32];
  // Syndromes by carry-less multiplication (shared.cc): S_j = R(alpha^j) =
  // (R mod M_j)(alpha^j) for the minimal polynomial M_j of alpha^j. Entry i
  // is j = 2 i + 1: M_j (binary, bit e the coefficient of x^e) of degree
  // deg, x^(64 k) mod M_j for the words k of a residue, floor(x^64 / M_j)
  // for the last reduction, and, in syndrome_eval (owned; [32][3][256]),
  // the values at alpha^j of the polynomials of degree below deg, a byte of
  // coefficients at a time.
  struct SyndromeKeys {
    uint64_t poly;
    uint64_t mu;
    uint64_t deg;
    uint64_t word_key[BCH_FOLD_CHUNK_WORDS];
  };
  SyndromeKeys syndrome_keys[32];
  uint32_t* syndrome_eval;
};

// Flips code bit p of a word laid out data-then-parity: bit 7 - p % 8 of
// byte p / 8.
inline void bch_flip_bit(uint8_t* word, uint64_t p) {
  word[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8));
}

// Whether codeword_len is data_len plus the code's parity bytes (checked
// without wrapping).
inline bool bch_codeword_length_matches(size_t codeword_len, size_t data_len,
                                        const BchCode* code) {
  const size_t pb = bch_parity_bytes(code);
  return codeword_len >= pb && codeword_len - pb == data_len;
}

// The shared encoder of code, built on first use. Null when memory runs out.
const BchSharedEncoder* bch_shared_encoder(const BchCode* code);

// The shared field of degree m, built on first use. Null for m outside 7 to
// 22 or when memory runs out.
const BchSharedField* bch_shared_field(int m);

// Where the shared records are published, one slot per code id (index id
// - 1) and per degree (index m), null until built; build_mutex is held while
// one is built.
struct BchSharedSlots {
  std::mutex build_mutex;
  std::atomic<BchSharedEncoder*> encoders[BCH_CODE_COUNT];
  std::atomic<BchSharedField*> fields[BCH_MAX_M + 1];
};

// The process's slots.
BchSharedSlots& bch_shared_slots();

// Release a record the way its builder made it, all it owns included; a
// half-built record (members still null) too. Null is ignored.
void bch_shared_encoder_free(BchSharedEncoder* encoder);
void bch_shared_field_free(BchSharedField* field);

// The parity register of data_len bytes at data, left-aligned in
// encoder->words words (the codeword's parity bytes are its big-endian
// bytes).
void bch_parity_words(const BchSharedEncoder* encoder, const uint8_t* data, size_t data_len,
                      uint64_t* reg);

// The same register by the portable sliced loop alone (the references for
// the processor-specific forms).
void bch_parity_words_portable(const BchSharedEncoder* encoder, const uint8_t* data,
                               size_t data_len, uint64_t* reg);

// The forms bch_parity_words chooses between, for the tests: 0 the
// portable sliced loop, 1 the AVX2 sliced loop, 2 carry-less folding, 3
// folding by 256-bit products. Returns false, reg untouched, for a form
// this processor or build lacks, or a fold on data shorter than it takes.
bool bch_parity_words_form(const BchSharedEncoder* encoder, int form, const uint8_t* data,
                           size_t data_len, uint64_t* reg);

// The registers of `lanes` (1, 2 or 4) strings of data_len bytes each,
// data[l] for lane l, by the portable sliced loop run side by side: lane l
// at regs + l * encoder->words.
void bch_parity_words_lanes(const BchSharedEncoder* encoder, const uint8_t* const* data,
                            int lanes, size_t data_len, uint64_t* regs);

// A left-aligned register's first nbytes big-endian bytes.
void bch_register_bytes(const uint64_t* words, int nwords, uint8_t* bytes, int nbytes);

// Whether bch_parity_words takes data of data_len bytes by carry-less
// folding (then one word at a time is the fastest way through a buffer).
bool bch_parity_folds(const BchSharedEncoder* encoder, size_t data_len);

// Writes the parity bytes of data to out (parity_bytes bytes).
void bch_parity_fast(const BchSharedEncoder* encoder, const uint8_t* data, size_t data_len,
                     uint8_t* out);

// The residue of a received word, c(x) mod g(x) = parity(data) + stored
// parity, left-aligned in parity_bytes bytes at out (padding bits 0).
// Returns 1 when it is nonzero (the word is no codeword), else 0.
int bch_residue(const BchSharedEncoder* encoder, const uint8_t* data, size_t data_len,
                const uint8_t* parity, uint8_t* out);

// S_1 .. S_2t of a received word from its residue (bch_residue): S_j is the
// residue at alpha^j, equal to the word at alpha^j. Same values as
// bch_syndromes_of_remainder.
void bch_syndromes_of_residue(const uint8_t* residue, int parity_bits, int t,
                              const BchSharedField* field, uint32_t* syndromes);

// Residue, field and syndromes of a received word of data_len data bytes
// (its length already checked), through the shared encoder and field: the
// one way the core computes a word's syndromes. Returns 1 with S_1 ..
// S_2t written (2 code->t values) and *field_out set, 0 for a codeword
// (nothing written), -1 when memory runs out.
int bch_word_syndromes(const uint8_t* codeword, size_t data_len, const BchCode* code,
                       const BchSharedField** field_out, uint32_t* syndromes);

// memmove(dst, src, n) for the data bytes of a codeword. The C library's
// copy moves large blocks with string instructions that on some processors
// run twenty times slower when dst lies a few bytes past src modulo 4096;
// there, when the ranges do not overlap, a vector loop copies instead.
void bch_copy_data(uint8_t* dst, const uint8_t* src, size_t n);

// The rest of bch_decode for a word of data_len data bytes (its length
// already checked) whose residue (bch_residue) is nonzero: same result,
// data_out and *corrected (0 unless it succeeds). For callers that have
// already recomputed the word's parity.
int bch_decode_residue(const uint8_t* codeword, size_t data_len, const BchCode* code,
                       const uint8_t* residue, uint8_t* data_out, int* corrected);

// bch_berlekamp_massey's result with table products.
int bch_berlekamp_massey_fast(const uint32_t* syndromes, int t, const BchSharedField* field,
                              uint32_t* locator);

// bch_chien_search's result (positions, order, count) found by the cheaper
// of a table-driven search over the nbits positions and factoring the
// locator: degree 1 and 2 in closed form, higher degrees by splitting off
// the distinct roots in the field (gcd with x^(2^m) - x) and separating
// them by traces.
int bch_find_error_positions(const uint32_t* locator, int degree, uint64_t nbits,
                             const BchSharedField* field, uint64_t* positions);

// The two methods of bch_find_error_positions on their own, for the tests.
int bch_chien_search_tables(const uint32_t* locator, int degree, uint64_t nbits,
                            const BchSharedField* field, uint64_t* positions);
// Returns -1 when the method does not apply (a locator with lambda_0 = 0, or
// a word longer than the field's n), else the count.
int bch_factor_locator(const uint32_t* locator, int degree, uint64_t nbits,
                       const BchSharedField* field, uint64_t* positions);

}  // namespace dunor::detail
