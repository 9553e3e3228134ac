// Systematic encoding of one codeword and the remainder of a received one.
//
// A byte string is read most significant bit first, and L bits stand for the
// polynomial whose coefficient of x^(L-1-p) is bit p. A codeword of d data
// bytes is the data followed by (r + 7) / 8 parity bytes, r = parity_bits:
// c(x) = d(x) * x^r + p(x) with p(x) = d(x) * x^r mod g(x); the low bits of
// the last parity byte beyond r are padding, written as 0 and never read.
//
// The arithmetic is a shift register over GF(2), as in a CRC computed most
// significant bit first: the register holds a polynomial of degree below r,
// left-aligned (register bit p is the coefficient of x^(r-1-p)), and feeding
// a bit string s into a zeroed register leaves s(x) * x^r mod g(x). The byte
// step folds eight bit steps into one row of a 256-row table built from the
// generator when the encoder is made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/code.h"

namespace dunor {

// Room for the generator in register layout: 768 bits, the largest code
// needs 704.
inline constexpr int BCH_GENERATOR_REGISTER_BYTES = 96;

// The encoder of one code. Made by bch_encoder_new, owned by its maker and
// released with bch_encoder_free.
struct BchEncoder {
  const BchCode* code;  // the code served (a row of BCH_CODES, not owned)
  int32_t parity_bits;  // r
  int32_t parity_bytes; // (r + 7) / 8
  // g(x) without its leading term, in register layout: bit p is the
  // coefficient of x^(r-1-p); the rest is 0.
  uint8_t generator[BCH_GENERATOR_REGISTER_BYTES];
  // Owned, 256 * parity_bytes bytes: row v is the register after feeding the
  // eight bits of v, most significant first, into a zeroed register.
  uint8_t* table;
};

// Builds the encoder of code. Returns it, or null when memory runs out
// (nothing is left allocated).
BchEncoder* bch_encoder_new(const BchCode* code);

// Releases an encoder and its table; null is ignored.
void bch_encoder_free(BchEncoder* encoder);

// One bit step on a register of nbytes bytes: shifts the register left by one
// bit, feeding in bit (0 or 1), and XORs generator (nbytes bytes, register
// layout) into it when the bit that falls out differs from bit.
void bch_lfsr_bit(uint8_t* reg, int bit, const uint8_t* generator, int nbytes);

// One byte step through the encoder's table, equal to eight bit steps over
// byte, most significant bit first. reg is parity_bytes long.
void bch_lfsr_byte(uint8_t* reg, uint8_t byte, const BchEncoder* encoder);

// Writes the codeword of data_len bytes at data to out: the data, then the
// parity bytes (data_len + parity bytes in all). Returns 0, or -1 when memory
// runs out (out untouched). data_len should not exceed the code's k (the
// decoders reject longer words); the arithmetic takes any length.
int bch_encode(const uint8_t* data, size_t data_len, const BchCode* code, uint8_t* out);

// Writes only the parity bytes of the same codeword to out, computed by bit
// steps. Returns 0; -1 is reserved for memory exhaustion, like bch_encode.
int bch_parity_bitwise(const uint8_t* data, size_t data_len, const BchCode* code, uint8_t* out);

// Writes to out (parity_bytes bytes) the remainder of the received codeword
// made of data_len data bytes at data and the encoder's parity bytes at
// parity: c(x) * x^r mod g(x) for its 8 * data_len + r code bits. It is all
// zero exactly when the word is a codeword; padding bits are not read.
void bch_remainder(const uint8_t* data, size_t data_len, const uint8_t* parity,
                   const BchEncoder* encoder, uint8_t* out);

// 1 when the nbytes bytes at reg are all zero, else 0.
int bch_register_is_zero(const uint8_t* reg, int nbytes);

}  // namespace dunor
