// The forms of the SHA-256 compression function behind sha256_transform and
// sha256_update, for the library itself, its tests and its benchmarks. Not
// part of the umbrella header.
//
// The forms, all giving the same state for the same blocks:
//   reference  written straight from FIPS 180-4 (64-word schedule, one
//              round per loop step); the yardstick for tests;
//   portable   the same rounds unrolled over a rolling 16-word schedule,
//              always built;
//   bmi2       the portable body compiled for BMI2 (x86-64);
//   shani      the x86-64 SHA extensions.
// The x86-64 forms are compiled only when the build is not portable, and
// used only when the processor has the instructions and the form has
// computed a known answer once. sha256_blocks_active() is the best usable
// one (shani, then bmi2, then portable), chosen once, on first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "support/sha256.h"

namespace dunor {

namespace sha256_rule {

using u128 = unsigned __int128;

constexpr std::array<uint32_t, 64> first_primes() {
  std::array<uint32_t, 64> primes{};
  size_t found = 0;
  for (uint32_t candidate = 2; found < primes.size(); ++candidate) {
    bool prime = true;
    for (size_t i = 0; i < found && primes[i] * primes[i] <= candidate; ++i) {
      if (candidate % primes[i] == 0) {
        prime = false;
        break;
      }
    }
    if (prime) primes[found++] = candidate;
  }
  return primes;
}

// Largest r with r^power <= x, for power 2 or 3 and results below 2^40.
constexpr uint64_t integer_root(u128 x, int power) {
  uint64_t low = 0, high = uint64_t{1} << 40;
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    u128 value = 1;
    for (int i = 0; i < power; ++i) value *= mid;
    if (value <= x) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

// frac(p^(1/power)) * 2^32, truncated: the low 32 bits of
// floor((p * 2^(32 * power))^(1/power)).
constexpr uint32_t fractional_root_bits(uint32_t p, int power) {
  return static_cast<uint32_t>(integer_root(u128{p} << (32 * power), power));
}

}  // namespace sha256_rule

// The round constants: the first 32 fractional bits of the cube roots of the
// first 64 primes. The initial hash words: those of the square roots of the
// first 8 primes.
alignas(16) inline constexpr std::array<uint32_t, 64> SHA256_ROUND_CONSTANTS = [] {
  std::array<uint32_t, 64> k{};
  const auto primes = sha256_rule::first_primes();
  for (size_t i = 0; i < k.size(); ++i) k[i] = sha256_rule::fractional_root_bits(primes[i], 3);
  return k;
}();

inline constexpr std::array<uint32_t, 8> SHA256_INITIAL_HASH = [] {
  std::array<uint32_t, 8> h{};
  const auto primes = sha256_rule::first_primes();
  for (size_t i = 0; i < h.size(); ++i) h[i] = sha256_rule::fractional_root_bits(primes[i], 2);
  return h;
}();

// The first and last of each table as FIPS 180-4 prints them.
static_assert(SHA256_ROUND_CONSTANTS[0] == 0x428a2f98 && SHA256_ROUND_CONSTANTS[63] == 0xc67178f2);
static_assert(SHA256_INITIAL_HASH[0] == 0x6a09e667 && SHA256_INITIAL_HASH[7] == 0x5be0cd19);

namespace detail {

// The functions of FIPS 180-4, section 4.1.2, and big-endian words.
inline constexpr uint32_t rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}
inline constexpr uint32_t ch(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) ^ (~x & z);
}
inline constexpr uint32_t maj(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) ^ (x & z) ^ (y & z);
}
inline constexpr uint32_t big_sigma0(uint32_t x) {
  return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22);
}
inline constexpr uint32_t big_sigma1(uint32_t x) {
  return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25);
}
inline constexpr uint32_t small_sigma0(uint32_t x) {
  return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3);
}
inline constexpr uint32_t small_sigma1(uint32_t x) {
  return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10);
}

inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace detail

// Applies the compression function to state for each of count consecutive
// 64-byte blocks at blocks (count may be 0).
using Sha256BlocksFn = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

void sha256_blocks_portable(uint32_t state[8], const uint8_t* blocks, size_t count);

// The SHA extensions form and the BMI2 form when built and this processor
// runs them correctly (checked once), otherwise null.
Sha256BlocksFn sha256_blocks_shani();
Sha256BlocksFn sha256_blocks_bmi2();

// Whether blocks turns the initial hash words and the padded block of "abc"
// into that message's published digest.
bool sha256_known_answer(Sha256BlocksFn blocks);

// The form sha256_update, sha256_final and sha256_transform use, and its name
// ("shani", "bmi2" or "portable").
Sha256BlocksFn sha256_blocks_active();
const char* sha256_active_name();

// sha256_final with the compression function given, so that a digest by
// another form of it pads exactly as the product's does.
void sha256_final_with(Sha256Context* ctx, Sha256BlocksFn blocks, uint8_t out[SHA256_DIGEST_SIZE]);

}  // namespace dunor
