// The generator polynomials of the 82 codes, packed back to back in id order.
#pragma once

#include <array>
#include <cstdint>

#include "bch/code.h"

namespace dunor {

// The generator g(x) of a code occupies code->generator_bytes bytes from
// byte code->generator_offset, least significant bit first: the coefficient
// of x^i is bit i % 8 of byte generator_offset + i / 8. The leading
// coefficient (of x^parity_bits) is stored and is 1; bits above it are 0.
// g(x) is the least common multiple of the minimal polynomials of alpha,
// alpha^3, ..., alpha^(2t-1) over GF(2), alpha a root of
// BCH_PRIMITIVE_POLYS[m]; it is computed from that rule when the library
// is compiled.
extern const std::array<uint8_t, BCH_GENERATORS_SIZE> BCH_GENERATORS;

// Coefficient i of the generator of code (0 or 1); i up to parity_bits.
inline int bch_generator_coeff(const BchCode* code, int i) {
  return (BCH_GENERATORS[code->generator_offset + i / 8] >> (i % 8)) & 1;
}

}  // namespace dunor
