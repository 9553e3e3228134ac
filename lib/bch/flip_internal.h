// Inside the bit-flip decoders: the argument checks that every form of the
// attempt shares (the product's and the straightforward one the tests hold
// it to).
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/encoder.h"
#include "bch/flip.h"
#include "bch/galois.h"

namespace dunor::detail {

// The checks an attempt makes before counting anything: a guess that is not
// one or two positions of this word cannot be tried without writing outside
// the trial copy.
bool bch_flip_attempt_arguments_sound(const uint32_t* syndromes, const uint8_t* codeword,
                                      size_t codeword_len, size_t data_len, int m, int t,
                                      int parity_bits, const uint64_t* flips, int flip_count,
                                      const GaloisField* field, const BchEncoder* encoder,
                                      const uint8_t* out);

}  // namespace dunor::detail
