// SHA-256 as FIPS 180-4 states it.
#include <cstring>

#include "reference/reference.h"
#include "support/sha256_impl.h"

namespace dunor {

using namespace detail;

// Compresses blocks one round per loop step, and builds a digest by feeding the message byte by
// byte into a context block that is compressed whenever it fills. Initial state and padding come
// from the library's sha256_init and sha256_final_with, so the digest path differs only in how
// blocks are gathered and compressed.
void sha256_blocks_reference(uint32_t state[8], const uint8_t* blocks, size_t count) {
  for (size_t n = 0; n < count; ++n) {
    const uint8_t* block = blocks + 64 * n;
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
    for (int t = 16; t < 64; ++t) {
      w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + SHA256_ROUND_CONSTANTS[t] + w[t];
      const uint32_t t2 = big_sigma0(a) + maj(a, b, c);
      h = g;
      g = f;
      f = e;
      // Needs the old d, so it must run before d takes c.
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

void sha256_digest_reference(const void* data, size_t length, uint8_t out[SHA256_DIGEST_SIZE]) {
  Sha256Context ctx;
  sha256_init(&ctx);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    ctx.block[ctx.block_used++] = p[i];
    if (ctx.block_used == 64) {
      sha256_blocks_reference(ctx.state, ctx.block, 1);
      // Counts full blocks only; sha256_final_with adds the rest: 70 bytes give 512 here and 48
      // there.
      ctx.bit_count += 512;
      ctx.block_used = 0;
    }
  }
  sha256_final_with(&ctx, &sha256_blocks_reference, out);
}

}  // namespace dunor
