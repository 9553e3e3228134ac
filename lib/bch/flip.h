// Bit-flip decoding: reaching one or two errors beyond a codeword's t.
//
// A guess names one or two bit positions believed wrong. Flipping position p
// (degree e = N - 1 - p, N = 8 * data_len + parity_bits) adds alpha^(j * e)
// to the syndrome S_j, so a guess costs only 2t XORs on the syndromes of the
// received word, computed once per search. The adjusted syndromes then go
// through Berlekamp-Massey as in plain decoding; a right guess leaves at
// most t errors, which the locator finds.
//
// Most guesses are wrong and give a locator of degree at most t that does
// not split into distinct roots. Before the Chien search (N evaluations),
// an attempt checks x^(2^m) = x modulo the monic locator: that holds exactly
// when the locator is a product of distinct linear factors over GF(2^m),
// and costs m squarings of a polynomial of degree below L.
//
// Bit positions are those of the decoder (decoder.h): bit 7 - p % 8 of byte
// p / 8, data bits first, then the parity bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/code.h"
#include "bch/encoder.h"
#include "bch/galois.h"

namespace dunor {

// Most candidates one search returns, whatever room the caller offers.
inline constexpr int BCH_FLIP_MAX_CANDIDATES = 64;

// Most first positions the two-bit search takes in its sweep.
inline constexpr int BCH_FLIP2_FIRST_POSITIONS = 128;

// What a search did. The attempt adds to the first three counters; a search
// clears all five at its start and sets the last two.
struct FlipDecodeStats {
  int32_t attempts;           // guesses tried
  int32_t locators_accepted;  // locators that passed the degree and root-count tests
  int32_t verified;           // guesses that led to a valid codeword
  int32_t candidates;         // distinct candidates the search returned
  int32_t timed_out;          // 1 when the search stopped at its deadline
};

// The first 2t syndromes of a received codeword of codeword_len bytes
// (data_len data bytes, then (parity_bits + 7) / 8 parity bytes) of the code
// of degree m, with an encoder of the code (encoder->code names it) and the
// field of degree m; t is at most the code's strength (the higher syndromes
// are not the word's). Computed as the decoders compute them, through the
// code's shared parity register. Writes S_j at syndromes[j - 1] and returns
// 0; returns 1 when the word is a codeword (nothing written); -1 when
// codeword_len is not data_len + parity bytes, parity_bits, m or t does not
// match the encoder's code or the field, or memory for the code's shared
// records runs out.
int bch_syndromes(const uint8_t* codeword, size_t codeword_len, size_t data_len, int m, int t,
                  int parity_bits, const BchEncoder* encoder, const GaloisField* field,
                  uint32_t* syndromes);

// bch_syndromes for a code: its 2t syndromes, syndromes needs room for 2t
// values. -1 when code, codeword or syndromes is null, codeword_len is not
// data_len + parity bytes, or memory runs out; otherwise 0 or 1 as for
// bch_syndromes.
int bch_codeword_syndromes(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                           const BchCode* code, uint32_t* syndromes);

// Prepares a search on a received codeword. Returns 0 when there is something
// to search for: *encoder_out is the code's byte-table encoder, shared (built
// once per code, the same record on every call; never freed or modified),
// *field_out the code's field (gf_get_field; likewise) and *syndromes_out a
// new array of the word's 2t syndromes (a plain malloc block: free it with
// free). Returns 1, handing back nothing, when plain
// decoding (bch_decode) corrects the word, when it is already clean, or when
// the syndromes cannot be computed; -1 when codeword_len is not data_len +
// parity bytes, a pointer argument is null, or memory runs out before the
// syndromes are computed.
int bch_flip_decode_setup(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                          const BchCode* code, const BchEncoder** encoder_out,
                          const GaloisField** field_out, uint32_t** syndromes_out);

// Tests one guess. syndromes are the 2t syndromes of the received codeword
// adjusted for the guess; flips[0 .. flip_count - 1] (flip_count 1 or 2) are
// the guessed positions; field holds degree m and encoder serves the code
// (the code's shared parity register, not the encoder's table, checks the
// result). Returns 1 when the guess leads to a valid codeword, whose
// data_len data bytes are then written to out; 0 otherwise (also when
// memory for the trial copy or the code's shared records runs out). Adds to
// stats->attempts, ->locators_accepted and ->verified; stats may be null.
// The codeword is only read.
int bch_flip_decode_attempt(const uint32_t* syndromes, const uint8_t* codeword,
                            size_t codeword_len, size_t data_len, int m, int t, int parity_bits,
                            const uint64_t* flips, int flip_count, const GaloisField* field,
                            const BchEncoder* encoder, uint8_t* out, FlipDecodeStats* stats);

// The monotonic clock (CLOCK_MONOTONIC) in seconds; deadlines are readings
// of it.
double monotonic_seconds();

// Suspect positions of a received codeword from the error locator itself:
// the positions it reports, those it reports once they are flipped, then the
// neighbours of the first ones. Writes up to max distinct positions to out
// and returns how many; 0 when out or code is null, max is below 1, the
// locator finds nothing, or working memory cannot be had.
int bch_suspect_positions(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                          const BchCode* code, uint64_t* out, int max);

// Searches the received codeword (codeword_len bytes, data_len data bytes,
// code) for valid codewords one wrong bit beyond what plain decoding
// corrects: first guessing each suspect position (suspects[0 ..
// suspect_count - 1]; null counts as none; positions at or beyond N are
// ignored), then every other position in order. Writes each distinct data
// found as one candidate of data_len bytes, candidate i at out + i *
// data_len, up to min(max, BCH_FLIP_MAX_CANDIDATES). deadline is a
// monotonic_seconds reading after which the search stops (checked after
// every suspect and every 256 positions of the sweep); negative means none.
// stats (may be null) is cleared and then counts the search. Returns the
// number of candidates; 0 when max is below 1 or the word needs no search
// (clean, or plain decoding corrects it); -1 when code, out or codeword is
// null, the setup fails or working memory runs out.
int bch_flip1_decode(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                     const BchCode* code, uint8_t* out, int max, const uint64_t* suspects,
                     int suspect_count, FlipDecodeStats* stats, double deadline);

// As bch_flip1_decode with guesses of two wrong bits: first every pair of
// suspects, then pairs whose first position is one of up to
// BCH_FLIP2_FIRST_POSITIONS first positions (the suspects, then the lowest
// other positions) and whose second is any other position; a pair whose
// lower position is a suspect or one the filling of the first positions
// reached is not tried again with the higher one first. When memory for the
// sweep runs out, the candidates found so far are returned.
int bch_flip2_decode(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                     const BchCode* code, uint8_t* out, int max, const uint64_t* suspects,
                     int suspect_count, FlipDecodeStats* stats, double deadline);

}  // namespace dunor
