// The BCH core's fast forms against the straightforward ones:
//   - gf_mul (log and antilog tables up to m = 16) against shift-and-add;
//   - bch_lfsr_byte (one table row per byte) against eight bit steps;
//   - bch_encode's parity (byte steps) against bch_parity_bitwise;
//   - the syndromes taken from the remainder against the received word
//     evaluated at alpha^j bit by bit (Horner over all code bits), for the
//     first, the last and one chosen j;
// and the remainder of every codeword is zero, of a codeword with one bit
// changed never (every code has minimum distance at least 3).

#include <cstdint>
#include <cstring>
#include <vector>

#include "bch/galois.h"
#include "bch_cases.h"

using namespace dunor;
using namespace dunor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  BchCase c = read_bch_case(in, 2);
  const BchCode* code = c.code;
  const int m = code->m;
  const GaloisField* field = gf_get_field(m);
  FUZZ_CHECK(field != nullptr && field->m == m);
  const uint32_t mask = (1u << m) - 1;

  for (int i = 0; i < 8; ++i) {
    const uint32_t a = in.u32() & mask, b = in.u32() & mask;
    FUZZ_CHECK(gf_mul(a, b, field) == gf_mul_bitwise(a, b, field->poly, m));
  }

  BchEncoder* enc = bch_encoder_new(code);
  FUZZ_CHECK(enc != nullptr);
  const int pb = enc->parity_bytes;
  FUZZ_CHECK(pb == static_cast<int>(c.parity_bytes));

  // One byte step equals eight bit steps, from a register out of the input.
  std::vector<uint8_t> reg_a(pb), reg_b(pb);
  auto start = in.bytes(pb);
  copy_bytes(reg_a.data(), start);
  // Padding bits of the register are never set by a step; start them clear.
  if (code->parity_bits % 8)
    reg_a[pb - 1] &= static_cast<uint8_t>(0xFF00u >> (code->parity_bits % 8));
  reg_b = reg_a;
  const uint8_t byte = in.u8();
  bch_lfsr_byte(reg_a.data(), byte, enc);
  for (int i = 7; i >= 0; --i) bch_lfsr_bit(reg_b.data(), (byte >> i) & 1, enc->generator, pb);
  FUZZ_CHECK(reg_a == reg_b);

  const uint8_t* msg = c.word.data();  // the word's data bytes, as a message
  std::vector<uint8_t> cw(c.data_len + pb), parity(pb);
  FUZZ_CHECK(bch_encode(msg, c.data_len, code, cw.data()) == 0);
  FUZZ_CHECK(std::memcmp(cw.data(), msg, c.data_len) == 0);
  FUZZ_CHECK(bch_parity_bitwise(msg, c.data_len, code, parity.data()) == 0);
  FUZZ_CHECK(std::memcmp(parity.data(), cw.data() + c.data_len, pb) == 0);

  std::vector<uint8_t> rem(pb);
  bch_remainder(cw.data(), c.data_len, cw.data() + c.data_len, enc, rem.data());
  FUZZ_CHECK(bch_register_is_zero(rem.data(), pb));
  const uint64_t nbits = bch_positions(c.data_len, code);
  std::vector<uint8_t> one = cw;
  flip_bit(one.data(), in.range(0, nbits - 1));
  bch_remainder(one.data(), c.data_len, one.data() + c.data_len, enc, rem.data());
  FUZZ_CHECK(!bch_register_is_zero(rem.data(), pb));

  // Syndromes of the received word, both ways; the direct evaluation reads
  // the N code bits of a copy whose padding bits are cleared.
  bch_remainder(c.word.data(), c.data_len, c.word.data() + c.data_len, enc, rem.data());
  std::vector<uint32_t> syn(2 * code->t);
  bch_syndromes_of_remainder(rem.data(), code->parity_bits, code->t, field, syn.data());
  std::vector<uint8_t> bits((nbits + 7) / 8, 0);
  for (uint64_t p = 0; p < nbits; ++p)
    if (bit_at(c.word.data(), p)) bits[p / 8] |= static_cast<uint8_t>(0x80u >> (p % 8));
  // Three of the 2t, to keep the bit-serial evaluation's cost in bounds.
  const int js[3] = {1, 2 * code->t, 1 + static_cast<int>(in.range(0, 2 * code->t - 1))};
  for (int j : js) {
    const uint32_t x = field->exp[j % field->n];
    FUZZ_CHECK(syn[j - 1] == gf_poly_eval_bits(bits.data(), nbits, x, field->poly, m));
  }
  bch_encoder_free(enc);
  return 0;
}
