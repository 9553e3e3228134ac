/*
 * Builds deterministic encode and decode batches whose jobs point straight into buffers held by
 * the same struct. Data comes from a seeded generator, and decode inputs are framed by the
 * reference encoder before bits are flipped. Keep a batch alive while its jobs run; a copied
 * batch's jobs still point into the original's buffers.
 */
#include "dispatch_helpers.h"

#include "codec_helpers.h"

namespace dunor::dispatch_test {

const BchCode* code(int id) {
  return bch_code_by_id(static_cast<uint16_t>(id));
}

Bytes pattern(uint64_t len, uint32_t salt) {
  Bytes b(len);
  // Length and salt both enter the xorshift state, so equal salts with different lengths start
  // from different states.
  uint32_t x = 0x9E3779B9u ^ salt ^ static_cast<uint32_t>(len);
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

Bytes encode_reference(const Bytes& data, const BchCode* c) {
  return codec_test::frame_reference(data, c);
}

void flip(Bytes& b, uint64_t p) {
  // Bit 0 is the top bit of byte 0; p = 11 gives byte 1, mask 0x10.
  b[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8));
}

EncodeBatch encode_batch_of(const std::vector<int>& ids, uint64_t filler) {
  EncodeBatch b;
  size_t n = ids.size() + (filler ? 1 : 0);
  b.data.resize(n);
  b.out.resize(n);
  for (size_t i = 0; i < ids.size(); ++i) {
    const BchCode* c = code(ids[i]);
    b.data[i] = pattern(100 + 37 * i, static_cast<uint32_t>(i));
    b.out[i].assign(bch_encoded_size(b.data[i].size(), c), 0);
    b.jobs.push_back(
        {b.data[i].data(), b.data[i].size(), c, b.out[i].data(), b.out[i].size(), 0, 0, 0});
  }
  if (filler) {
    b.out.back().assign(16, 0);
    b.jobs.push_back({nullptr, filler, nullptr, b.out.back().data(), 16, 0, 0, 0});
  }
  return b;
}

DecodeBatch decode_batch_of(const std::vector<int>& ids, uint64_t filler, bool damaged_second) {
  DecodeBatch b;
  size_t n = ids.size() + (filler ? 1 : 0);
  b.data.resize(n);
  b.enc.resize(n);
  b.out.resize(n);
  for (size_t i = 0; i < ids.size(); ++i) {
    const BchCode* c = code(ids[i]);
    b.data[i] = pattern(100 + 37 * i, static_cast<uint32_t>(i));
    b.enc[i] = encode_reference(b.data[i], c);
    flip(b.enc[i], 3);
    // Flips sit 11 bits apart from bit 8, so none cancels another or bit 3; t = 2 gives 11, the
    // last at bit 118. The encoding must be long enough to hold them.
    if (damaged_second && i == 1)
      for (int e = 0; e < 3 * c->t + 5; ++e) flip(b.enc[i], 8 + 11 * e);
    b.out[i].assign(b.data[i].size(), 0);
    b.jobs.push_back({b.enc[i].data(), b.enc[i].size(), b.data[i].size(), c, b.out[i].data(),
                      b.out[i].size(), 0, 0, 0});
  }
  if (filler) {
    b.enc.back().assign(16, 0);
    b.out.back().assign(16, 0);
    // Only the claimed length is large; both buffers stay 16 bytes.
    b.jobs.push_back({b.enc.back().data(), 16, filler, nullptr, b.out.back().data(), 16, 0, 0, 0});
  }
  return b;
}

}  // namespace dunor::dispatch_test
