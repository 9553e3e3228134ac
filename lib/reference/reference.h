// The straightforward forms of the library's fast paths, written as the
// algorithms read. They define the results: the tests, fuzz targets and
// benchmarks hold the product's forms to them. They live in a library of
// their own, libdunor_reference.a, which programs that compare link beside
// libdunor.a; libdunor.a holds none of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/code.h"
#include "bch/encoder.h"
#include "bch/flip.h"
#include "bch/galois.h"
#include "support/sha256.h"

namespace dunor {

// CRC-32 and CRC-16 one byte at a time through the single 256-entry table
// (CRC32_TABLE, CRC16_TABLE); crc32_compute and crc16_compute agree with
// them on every input.
uint32_t crc32_compute_bytewise(const void* data, size_t length);
uint16_t crc16_compute_bytewise(const void* data, size_t length);

// The SHA-256 compression function as FIPS 180-4 states it, on count
// consecutive 64-byte blocks, and the digest with the bytes copied one at a
// time into the block and that function on each full block: the yardsticks
// for the product's forms and for the whole-block absorption of
// sha256_update.
void sha256_blocks_reference(uint32_t state[8], const uint8_t* blocks, size_t count);
void sha256_digest_reference(const void* data, size_t length, uint8_t out[SHA256_DIGEST_SIZE]);

}  // namespace dunor

namespace dunor::reference {

// The BCH core: an encoder built per call (bch_encoder_new), byte steps
// through its table, the field of gf_get_field, bit-serial syndromes,
// Berlekamp-Massey with shift-and-add products and a Chien search over every
// position. Same contracts as the public functions of encoder.h and
// decoder.h.
int bch_encode(const uint8_t* data, size_t data_len, const BchCode* code, uint8_t* out);
int bch_locate_errors(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                      const BchCode* code, uint64_t* positions);
int bch_decode(const uint8_t* codeword, size_t codeword_len, size_t data_len, const BchCode* code,
               uint8_t* data_out, int* corrected);

// A word's syndromes from its remainder through an encoder built for the
// call (bch_remainder, bch_syndromes_of_remainder); same contract as
// bch_codeword_syndromes of flip.h.
int bch_codeword_syndromes(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                           const BchCode* code, uint32_t* syndromes);

// Berlekamp-Massey with shift-and-add products and the Chien search with a
// running product per term, as decoder.h states them (same contracts).
int bch_berlekamp_massey(const uint32_t* syndromes, int t, uint32_t poly, int m, uint32_t* locator);
int bch_chien_search(const uint32_t* locator, int degree, uint64_t nbits, const GaloisField* field,
                     uint64_t* positions);

}  // namespace dunor::reference

namespace dunor::detail {

// The two processor paths of the codec drivers (codec_internal.h), written
// as the framing reads: one bch_encode or bch_decode per codeword.
uint64_t bch_encode_buffer_reference(const uint8_t* data, uint64_t data_len, const BchCode* code,
                                     uint8_t* out);
int bch_decode_buffer_reference(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                                const BchCode* code, uint8_t* out, int64_t* corrected);

// bch_flip_decode_attempt written the plain way, from the field's own
// operations (bch_berlekamp_massey, gf_mul, bch_chien_search); same
// arguments and results. The product's attempt works on logarithms and
// stops Berlekamp-Massey once the degree passes t.
int bch_flip_decode_attempt_reference(const uint32_t* syndromes, const uint8_t* codeword,
                                      size_t codeword_len, size_t data_len, int m, int t,
                                      int parity_bits, const uint64_t* flips, int flip_count,
                                      const GaloisField* field, const BchEncoder* encoder,
                                      uint8_t* out, FlipDecodeStats* stats);

}  // namespace dunor::detail
