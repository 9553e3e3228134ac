// The encoder's shift register, bit by bit and byte by byte through a table
// (the scheme of a table-driven CRC, most significant bit first, with the
// register as wide as the parity).
#include "bch/encoder.h"

#include <cstdlib>
#include <cstring>

#include "bch/core_internal.h"
#include "bch/generators.h"

namespace dunor {
namespace {

// g(x) without x^r, left-aligned: coefficient of x^i at register bit r-1-i.
void generator_register(const BchCode* code, uint8_t* out) {
  memset(out, 0, BCH_GENERATOR_REGISTER_BYTES);
  int r = code->parity_bits;
  for (int i = 0; i < r; ++i) {
    if (!bch_generator_coeff(code, i)) continue;
    int p = r - 1 - i;
    out[p / 8] |= uint8_t(0x80u >> (p % 8));
  }
}

}  // namespace

BchEncoder* bch_encoder_new(const BchCode* code) {
  auto* enc = static_cast<BchEncoder*>(calloc(1, sizeof(BchEncoder)));
  if (enc == nullptr) return nullptr;
  enc->code = code;
  enc->parity_bits = code->parity_bits;
  enc->parity_bytes = static_cast<int32_t>(bch_parity_bytes(code));
  enc->table = static_cast<uint8_t*>(malloc(256u * enc->parity_bytes));
  if (enc->table == nullptr) {
    free(enc);
    return nullptr;
  }
  generator_register(code, enc->generator);
  for (int v = 0; v < 256; ++v) {
    uint8_t* row = enc->table + v * enc->parity_bytes;
    memset(row, 0, enc->parity_bytes);
    for (int b = 7; b >= 0; --b) bch_lfsr_bit(row, (v >> b) & 1, enc->generator, enc->parity_bytes);
  }
  return enc;
}

void bch_encoder_free(BchEncoder* encoder) {
  if (encoder == nullptr) return;
  free(encoder->table);
  free(encoder);
}

void bch_lfsr_bit(uint8_t* reg, int bit, const uint8_t* generator, int nbytes) {
  int f = ((reg[0] >> 7) ^ bit) & 1;
  for (int i = 0; i + 1 < nbytes; ++i) reg[i] = uint8_t((reg[i] << 1) | (reg[i + 1] >> 7));
  reg[nbytes - 1] = uint8_t(reg[nbytes - 1] << 1);
  if (f)
    for (int i = 0; i < nbytes; ++i) reg[i] ^= generator[i];
}

void bch_lfsr_byte(uint8_t* reg, uint8_t byte, const BchEncoder* encoder) {
  int pb = encoder->parity_bytes;
  const uint8_t* row = encoder->table + (byte ^ reg[0]) * pb;
  for (int i = 0; i + 1 < pb; ++i) reg[i] = reg[i + 1] ^ row[i];
  reg[pb - 1] = row[pb - 1];
}

int bch_encode(const uint8_t* data, size_t data_len, const BchCode* code, uint8_t* out) {
  const detail::BchSharedEncoder* enc = detail::bch_shared_encoder(code);
  if (enc == nullptr) return -1;
  uint8_t parity[detail::BCH_MAX_PARITY_BYTES];
  detail::bch_parity_fast(enc, data, data_len, parity);
  detail::bch_copy_data(out, data, data_len);
  memcpy(out + data_len, parity, enc->parity_bytes);
  return 0;
}

int bch_parity_bitwise(const uint8_t* data, size_t data_len, const BchCode* code, uint8_t* out) {
  uint8_t generator[BCH_GENERATOR_REGISTER_BYTES];
  generator_register(code, generator);
  int pb = static_cast<int>(bch_parity_bytes(code));
  uint8_t reg[BCH_GENERATOR_REGISTER_BYTES] = {};
  for (size_t i = 0; i < data_len; ++i)
    for (int b = 7; b >= 0; --b) bch_lfsr_bit(reg, (data[i] >> b) & 1, generator, pb);
  memcpy(out, reg, pb);
  return 0;
}

void bch_remainder(const uint8_t* data, size_t data_len, const uint8_t* parity,
                   const BchEncoder* encoder, uint8_t* out) {
  int pb = encoder->parity_bytes;
  int r = encoder->parity_bits;
  memset(out, 0, pb);
  for (size_t i = 0; i < data_len; ++i) bch_lfsr_byte(out, data[i], encoder);
  for (int i = 0; i < r / 8; ++i) bch_lfsr_byte(out, parity[i], encoder);
  // The tail of r % 8 parity bits that is not a whole byte; the padding
  // below it is not part of the code.
  for (int b = 0; b < r % 8; ++b)
    bch_lfsr_bit(out, (parity[r / 8] >> (7 - b)) & 1, encoder->generator, pb);
}

int bch_register_is_zero(const uint8_t* reg, int nbytes) {
  for (int i = 0; i < nbytes; ++i)
    if (reg[i]) return 0;
  return 1;
}

}  // namespace dunor
