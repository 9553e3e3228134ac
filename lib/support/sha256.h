// SHA-256 (FIPS 180-4): the digest the refresh tool uses to prove a file's
// bytes unchanged, and the entry pipeline's content digest.
//
// sha256_digest and sha256_hex are what the rest of the suite calls; init,
// update and final are the incremental form of the same computation and give
// the same digest however the bytes are split across update calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dunor {

// The running state. A plain value: it owns no heap memory, may live on the
// stack and needs no clean-up; sha256_final does not clear it.
struct Sha256Context {
  uint32_t state[8];    // the hash words H0..H7
  uint64_t bit_count;   // message bits absorbed in completed 64-byte blocks;
                        // sha256_final adds the bits of the partial block
  uint8_t block[64];    // the block being filled
  uint32_t block_used;  // bytes held in block, 0 to 63 between calls
};

// Size of a digest in bytes.
inline constexpr size_t SHA256_DIGEST_SIZE = 32;
// Size of a hex digest string: 64 lowercase hexadecimal characters and a NUL.
inline constexpr size_t SHA256_HEX_SIZE = 65;

// Sets state to the FIPS 180-4 initial hash words, bit_count and block_used
// to 0.
void sha256_init(Sha256Context* ctx);

// Absorbs length bytes at data, in order. Any length, including 0 (data may
// then be null).
void sha256_update(Sha256Context* ctx, const void* data, size_t length);

// Pads the message, processes the last block or two and writes the 32-byte
// digest to out: H0 first, each word most significant byte first.
void sha256_final(Sha256Context* ctx, uint8_t out[SHA256_DIGEST_SIZE]);

// One application of the SHA-256 compression function to ctx->state, on the
// 64-byte block at block. Touches neither bit_count nor the context's block.
void sha256_transform(Sha256Context* ctx, const uint8_t block[64]);

// One-shot digest of length bytes at data, written to out (32 bytes).
void sha256_digest(const void* data, size_t length, uint8_t out[SHA256_DIGEST_SIZE]);

// One-shot digest rendered as 64 lowercase hex characters and a NUL in out
// (SHA256_HEX_SIZE bytes): byte i of the digest fills characters 2i (high
// nibble) and 2i+1 (low nibble).
void sha256_hex(const void* data, size_t length, char out[SHA256_HEX_SIZE]);

// A finished digest (from sha256_final or sha256_digest) rendered as
// sha256_hex renders it.
void sha256_render_hex(const uint8_t digest[SHA256_DIGEST_SIZE], char out[SHA256_HEX_SIZE]);

}  // namespace dunor
