// SHA-256 as FIPS 180-4 defines it.
//
// The message is cut into 64-byte blocks; the last one is padded with 0x80,
// zeros and the message length in bits as a big-endian 64-bit number (an
// extra block when fewer than 8 bytes remain after the 0x80). Each block
// goes through the compression function: 16 big-endian message words
// extended to 64 by the small sigma functions, then 64 rounds of Ch, Maj and
// the big sigma functions over eight working words, added back into the
// hash words. The 64 round constants are the first 32 fractional bits of
// the cube roots of the first 64 primes, the initial hash words those of the
// square roots of the first 8 primes; both tables are computed from that
// rule at compile time (sha256_impl.h).
//
// sha256_update hands whole blocks of the caller's buffer straight to the
// compression function instead of copying them through the context's block
// first; the result, context included, is the same as absorbing the bytes
// one at a time.

#include "support/sha256.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "support/cpu.h"
#include "support/sha256_impl.h"

namespace dunor {

using namespace detail;

namespace {

// One round of the portable form. The schedule lives in 16 words: word i of
// the message schedule overwrites word i - 16, which no later round needs.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                             \
  do {                                                                                      \
    uint32_t wi;                                                                            \
    if ((i) < 16) {                                                                         \
      wi = w[(i)&15];                                                                       \
    } else {                                                                                \
      wi = w[(i)&15] +=                                                                     \
          small_sigma1(w[((i)-2) & 15]) + w[((i)-7) & 15] + small_sigma0(w[((i)-15) & 15]); \
    }                                                                                       \
    const uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + SHA256_ROUND_CONSTANTS[(i)] + wi; \
    const uint32_t t2 = big_sigma0(a) + maj(a, b, c);                                       \
    d += t1;                                                                                \
    h = t1 + t2;                                                                            \
  } while (0)

// The portable form's body, inlined into each compiled form of it.
[[gnu::always_inline]] inline void portable_rounds(uint32_t state[8], const uint8_t* blocks,
                                                   size_t count) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (size_t n = 0; n < count; ++n) {
    const uint8_t* block = blocks + 64 * n;
    uint32_t w[16];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
      // Instead of moving the eight words along each round, the names rotate
      // through the argument list, eight rounds to a step. Fully unrolled, so
      // that every schedule index is a constant and the words stay in
      // registers.
#pragma GCC unroll 8
    for (int i = 0; i < 64; i += 8) {
      SHA256_ROUND(a, b, c, d, e, f, g, h, i + 0);
      SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1);
      SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2);
      SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3);
      SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4);
      SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5);
      SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6);
      SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7);
    }
    a = state[0] += a;
    b = state[1] += b;
    c = state[2] += c;
    d = state[3] += d;
    e = state[4] += e;
    f = state[5] += f;
    g = state[6] += g;
    h = state[7] += h;
  }
}

#undef SHA256_ROUND

}  // namespace

void sha256_blocks_portable(uint32_t state[8], const uint8_t* blocks, size_t count) {
  portable_rounds(state, blocks, count);
}

// The same body compiled for BMI2, whose RORX rotates without touching the
// flags or the source register: about a sixth faster on processors that
// have BMI2 but not the SHA extensions.
#if defined(__x86_64__) && !defined(DUNOR_PORTABLE)

namespace {

__attribute__((target("bmi2"))) void blocks_bmi2(uint32_t state[8], const uint8_t* blocks,
                                                 size_t count) {
  portable_rounds(state, blocks, count);
}

}  // namespace

Sha256BlocksFn sha256_blocks_bmi2() {
  static const Sha256BlocksFn usable =
      cpu_features().bmi2 && sha256_known_answer(&blocks_bmi2) ? &blocks_bmi2 : nullptr;
  return usable;
}

#else

Sha256BlocksFn sha256_blocks_bmi2() {
  return nullptr;
}

#endif

bool sha256_known_answer(Sha256BlocksFn blocks) {
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;
  uint32_t state[8];
  std::copy(SHA256_INITIAL_HASH.begin(), SHA256_INITIAL_HASH.end(), state);
  static constexpr uint32_t expected[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                           0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
  blocks(state, block, 1);
  return std::equal(state, state + 8, expected);
}

Sha256BlocksFn sha256_blocks_active() {
  static const Sha256BlocksFn chosen = [] {
    if (const Sha256BlocksFn shani = sha256_blocks_shani()) return shani;
    if (const Sha256BlocksFn bmi2 = sha256_blocks_bmi2()) return bmi2;
    return &sha256_blocks_portable;
  }();
  return chosen;
}

const char* sha256_active_name() {
  const Sha256BlocksFn active = sha256_blocks_active();
  if (active == &sha256_blocks_portable) return "portable";
  return active == sha256_blocks_bmi2() ? "bmi2" : "shani";
}

void sha256_init(Sha256Context* ctx) {
  std::copy(SHA256_INITIAL_HASH.begin(), SHA256_INITIAL_HASH.end(), ctx->state);
  ctx->bit_count = 0;
  ctx->block_used = 0;
}

void sha256_update(Sha256Context* ctx, const void* data, size_t length) {
  if (length == 0) return;
  const Sha256BlocksFn blocks = sha256_blocks_active();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (ctx->block_used > 0) {
    const size_t take = std::min<size_t>(64 - ctx->block_used, length);
    memcpy(ctx->block + ctx->block_used, p, take);
    ctx->block_used += static_cast<uint32_t>(take);
    p += take;
    length -= take;
    if (ctx->block_used < 64) return;
    blocks(ctx->state, ctx->block, 1);
    ctx->bit_count += 512;
    ctx->block_used = 0;
  }
  const size_t whole = length / 64;
  if (whole > 0) {
    blocks(ctx->state, p, whole);
    ctx->bit_count += uint64_t{512} * whole;
    p += 64 * whole;
    length -= 64 * whole;
    // Leave the block as a byte-at-a-time copy would have: holding the last
    // full block, under the tail copied below.
    memcpy(ctx->block, p - 64, 64);
  }
  memcpy(ctx->block, p, length);
  ctx->block_used = static_cast<uint32_t>(length);
}

void sha256_transform(Sha256Context* ctx, const uint8_t block[64]) {
  sha256_blocks_active()(ctx->state, block, 1);
}

void sha256_final_with(Sha256Context* ctx, Sha256BlocksFn blocks, uint8_t out[SHA256_DIGEST_SIZE]) {
  const uint32_t used = ctx->block_used;
  ctx->block[used] = 0x80;
  if (used < 56) {
    memset(ctx->block + used + 1, 0, 55 - used);
  } else {
    memset(ctx->block + used + 1, 0, 63 - used);
    blocks(ctx->state, ctx->block, 1);
    memset(ctx->block, 0, 56);
  }
  ctx->bit_count += uint64_t{8} * used;
  store_be32(ctx->block + 56, static_cast<uint32_t>(ctx->bit_count >> 32));
  store_be32(ctx->block + 60, static_cast<uint32_t>(ctx->bit_count));
  blocks(ctx->state, ctx->block, 1);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, ctx->state[i]);
}

void sha256_final(Sha256Context* ctx, uint8_t out[SHA256_DIGEST_SIZE]) {
  sha256_final_with(ctx, sha256_blocks_active(), out);
}

void sha256_digest(const void* data, size_t length, uint8_t out[SHA256_DIGEST_SIZE]) {
  Sha256Context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data, length);
  sha256_final(&ctx, out);
}

void sha256_render_hex(const uint8_t digest[SHA256_DIGEST_SIZE], char out[SHA256_HEX_SIZE]) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    out[2 * i] = DIGITS[digest[i] >> 4];
    out[2 * i + 1] = DIGITS[digest[i] & 15];
  }
  out[2 * SHA256_DIGEST_SIZE] = '\0';
}

void sha256_hex(const void* data, size_t length, char out[SHA256_HEX_SIZE]) {
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(data, length, digest);
  sha256_render_hex(digest, out);
}

}  // namespace dunor
