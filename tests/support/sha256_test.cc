/*
 * Holds the library's SHA-256 to fixed digests and to a reference implementation fed the same
 * bytes, from one-shot hashing down to single calls of the compression function. Random cases draw
 * from generators built on one seed per process, which tests vary with a constant of their own, so
 * each can be replayed alone. The fast compression forms are collected at run time from what the
 * build and processor offer, then compared with the reference on raw state words rather than
 * digests. Apart from the seed the tests share no state, so their order does not matter.
 */
#include "reference/reference.h"
#include "support/sha256.h"

#include <sys/mman.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "support/sha256_impl.h"

namespace dunor {
namespace {

// Takes the library's own path to text, unlike reference_hex(). The string constructor stops at
// the NUL that sha256_hex writes after the digits.
std::string hex_of(const void* data, size_t length) {
  char hex[SHA256_HEX_SIZE];
  sha256_hex(data, length, hex);
  return std::string(hex);
}

std::string hex_of(const std::string& s) {
  return hex_of(s.data(), s.size());
}

// Formats without the library's hex code, so that a mistake there cannot appear on both sides of a
// comparison.
std::string render(const uint8_t digest[SHA256_DIGEST_SIZE]) {
  std::string s;
  // Room for two digits and the NUL that snprintf adds. The 02 in the format keeps a leading zero:
  // byte 0x0a gives "0a", not "a".
  char two[3];
  for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    s += two;
  }
  return s;
}

std::string reference_hex(const void* data, size_t length) {
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest_reference(data, length, digest);
  return render(digest);
}

// Seed for the random cases: DUNOR_TEST_SEED when set, otherwise fresh, and
// printed either way so that a failure can be replayed.
uint64_t test_seed() {
  // Initialised on the first call and kept, so every test in the process works from the same seed
  // and it is printed once. Base 0 lets the variable hold decimal or 0x-prefixed hex; text that is
  // no number gives 0.
  static const uint64_t seed = [] {
    const char* env = getenv("DUNOR_TEST_SEED");
    const uint64_t s = env ? strtoull(env, nullptr, 0) : std::random_device{}();
    printf("sha256 test seed: %llu (set DUNOR_TEST_SEED to replay)\n",
           static_cast<unsigned long long>(s));
    return s;
  }();
  return seed;
}

// Each byte costs one full draw from the generator, so n also decides what later draws return.
// Changing a size or the order of calls changes every case after it for the same seed.
std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Every form of the compression function this build and processor offer,
// besides the reference.
struct Form {
  const char* name;
  Sha256BlocksFn fn;
};

// The portable form is always in the list, so loops over it never run empty. The other two getters
// return null where their form cannot be used, which makes the coverage depend on the machine.
std::vector<Form> fast_forms() {
  std::vector<Form> forms = {{"portable", &sha256_blocks_portable}};
  if (Sha256BlocksFn bmi2 = sha256_blocks_bmi2()) forms.push_back({"bmi2", bmi2});
  if (Sha256BlocksFn shani = sha256_blocks_shani()) forms.push_back({"shani", shani});
  return forms;
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  };
  // 448 bits are 56 bytes: after the 0x80 byte only 7 remain in the block, too few for the 8-byte
  // length, so a second block is needed. 896 bits are 112 bytes, 48 into the second block, where
  // 48 + 1 + 8 = 57 still fits. A million bytes are exactly 15625 blocks, so the padding forms a
  // block of its own.
  const Case cases[] = {
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_of(c.message), c.digest);
    // Ties the reference to the published digests too, since the random tests take its answers as
    // the truth.
    EXPECT_EQ(reference_hex(c.message.data(), c.message.size()), c.digest);
  }
}

TEST(Sha256, OneMillionAInUnevenPieces) {
  // 1000 pieces of 1000 bytes, and a split that never lines up with a block.
  const std::string thousand(1000, 'a');
  for (size_t piece : {size_t{1000}, size_t{999}, size_t{1}}) {
    Sha256Context ctx;
    sha256_init(&ctx);
    size_t left = 1000000;
    while (left > 0) {
      // Clips the last piece: 1001 pieces of 999 make 999999 bytes, and one more supplies the
      // final byte. No piece may exceed 1000, the size of the buffer they are all read from.
      const size_t n = std::min(piece, left);
      sha256_update(&ctx, thousand.data(), n);
      left -= n;
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, digest);
    EXPECT_EQ(render(digest), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
        << "pieces of " << piece;
  }
}

// Digests of bytes (7i + 3) mod 256, i = 0..n-1, from an independent
// implementation. 55 bytes leave room for the length in the last block, 56
// to 63 need an extra one; 64 and 65 start the padding in a fresh block;
// 119 and 120 repeat the boundary one block later.
TEST(Sha256, PaddingBoundaries) {
  struct Case {
    size_t length;
    const char* digest;
  };
  const Case cases[] = {
      {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
      {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
      {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.length);
    // The cast is the mod 256: i = 36 gives 255 and i = 37 gives 262, stored as 6. As 7 is odd,
    // values repeat only after 256 positions, so no two bytes of a message here are equal and a
    // misplaced one changes the digest.
    for (size_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(7 * i + 3);
    EXPECT_EQ(hex_of(data.data(), data.size()), c.digest) << c.length << " bytes";
    EXPECT_EQ(reference_hex(data.data(), data.size()), c.digest) << c.length << " bytes";
  }
}

TEST(Sha256, HexIsLowercaseSixtyFourCharactersAndANul) {
  // The 8 spare bytes keep their '#' unless the function writes beyond its 65 bytes.
  char hex[SHA256_HEX_SIZE + 8];
  memset(hex, '#', sizeof hex);
  // A null pointer is allowed with length 0 and must give the digest of the empty message.
  sha256_hex(nullptr, 0, hex);
  EXPECT_EQ(SHA256_HEX_SIZE, 65u);
  EXPECT_EQ(strlen(hex), 64u);
  EXPECT_EQ(hex[64], '\0');
  for (size_t i = SHA256_HEX_SIZE; i < sizeof hex; ++i) EXPECT_EQ(hex[i], '#') << "byte " << i;
  EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Byte i of the digest becomes characters 2i (high nibble) and 2i+1.
  const std::string msg = "The refresh rewrites every byte.";
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(msg.data(), msg.size(), digest);
  EXPECT_EQ(hex_of(msg), render(digest));
  // The renderer of a finished digest writes the same 65 bytes.
  char rendered[SHA256_HEX_SIZE + 8];
  memset(rendered, '#', sizeof rendered);
  sha256_render_hex(digest, rendered);
  EXPECT_EQ(std::string(rendered), render(digest));
  for (size_t i = SHA256_HEX_SIZE; i < sizeof rendered; ++i) EXPECT_EQ(rendered[i], '#');
}

// Updating one byte at a time with the reference compression function is
// the algorithm as written; the library absorbs whole blocks straight from
// the caller's buffer. The contexts must agree field by field after every
// update, not only in the final digest.
void absorb_bytewise(Sha256Context* ctx, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    ctx->block[ctx->block_used++] = data[i];
    if (ctx->block_used == 64) {
      sha256_blocks_reference(ctx->state, ctx->block, 1);
      // Counts compressed blocks only, not bytes still waiting: after 70 bytes bit_count is 512
      // and block_used is 6.
      ctx->bit_count += 512;
      // Only the index is reset. The old bytes stay in the block, and since the caller compares
      // whole contexts, the library has to leave the same ones behind.
      ctx->block_used = 0;
    }
  }
}

TEST(Sha256, RandomSplitsMatchOneShotAndBytewiseContext) {
  std::mt19937_64 rng(test_seed());
  for (int round = 0; round < 300; ++round) {
    // The first 150 rounds stay below 300 bytes, where padding and block edges make up much of the
    // work; the rest reach 4999.
    const size_t length = rng() % (round < 150 ? 300 : 5000);
    const std::vector<uint8_t> data = random_bytes(rng, length);
    uint8_t expected[SHA256_DIGEST_SIZE];
    sha256_digest(data.data(), data.size(), expected);

    Sha256Context ctx, slow;
    // The comparison below covers the whole struct, so bytes that sha256_init leaves alone,
    // padding included, must start out equal in both contexts.
    memset(&ctx, 0, sizeof ctx);
    memset(&slow, 0, sizeof slow);
    sha256_init(&ctx);
    sha256_init(&slow);
    size_t at = 0;
    while (at < length) {
      // Pieces from empty to a few blocks, so that whole-block absorption
      // starts from every fill level of the block.
      const size_t piece = std::min<size_t>(length - at, rng() % 4 == 0 ? 0 : rng() % 200);
      sha256_update(&ctx, data.data() + at, piece);
      absorb_bytewise(&slow, data.data() + at, piece);
      at += piece;
      ASSERT_EQ(memcmp(&ctx, &slow, sizeof ctx), 0)
          << "context differs after " << at << " of " << length << " bytes";
    }
    uint8_t split[SHA256_DIGEST_SIZE];
    // Comes after the last context comparison because it pads and changes ctx, while slow is never
    // finalised.
    sha256_final(&ctx, split);
    ASSERT_EQ(render(split), render(expected)) << "length " << length << ", round " << round;
    ASSERT_EQ(reference_hex(data.data(), data.size()), render(expected)) << "length " << length;
  }
}

TEST(Sha256, EveryLengthUpToFourBlocksAtEveryOffsetMatchesReference) {
  std::mt19937_64 rng(test_seed() ^ 0x5a5a);
  // The 16 extra bytes cover the largest start: offset 15 plus length 256 ends at 271 of 272. The
  // offsets tried are 0, 5, 10 and 15.
  const std::vector<uint8_t> data = random_bytes(rng, 256 + 16);
  for (size_t offset = 0; offset < 16; offset += 5) {
    for (size_t length = 0; length <= 256; ++length) {
      ASSERT_EQ(hex_of(data.data() + offset, length), reference_hex(data.data() + offset, length))
          << "length " << length << ", offset " << offset;
    }
  }
}

TEST(Sha256, FastFormsMatchReferenceOnRandomBlocks) {
  std::mt19937_64 rng(test_seed() ^ 0xb10c);
  for (const Form& form : fast_forms()) {
    SCOPED_TRACE(form.name);
    for (int round = 0; round < 2000; ++round) {
      // Any state, not only reachable ones; any count; unaligned input.
      uint32_t want[8], got[8];
      for (auto& w : want) w = static_cast<uint32_t>(rng());
      memcpy(got, want, sizeof want);
      // The first half uses 0 to 2 blocks, so the empty call, which must leave the state alone,
      // and the single block come up often. The second half goes up to 39 blocks for loops that
      // handle several at a time.
      const size_t count = round < 1000 ? rng() % 3 : rng() % 40;
      const size_t offset = rng() % 16;
      // The buffer ends exactly with the last block, leaving no slack behind the input.
      const std::vector<uint8_t> buf = random_bytes(rng, offset + 64 * count);
      sha256_blocks_reference(want, buf.data() + offset, count);
      form.fn(got, buf.data() + offset, count);
      ASSERT_EQ(memcmp(want, got, sizeof want), 0)
          << "round " << round << ", " << count << " blocks at offset " << offset;
    }
  }
}

// Input that ends right before an inaccessible page: reading a byte past the
// end faults, in every build, for every form.
TEST(Sha256, NoFormReadsPastTheEndOfItsInput) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  uint8_t* base = static_cast<uint8_t*>(map);
  // Guards the second page, so base + page is the first address that cannot be read. The page size
  // is asked for at run time because protection works on whole pages.
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  std::mt19937_64 rng(test_seed() ^ 0x9a6e);
  for (size_t i = 0; i < page; ++i) base[i] = static_cast<uint8_t>(rng());
  uint8_t* end = base + page;

  // Every length up to 200, then steps of 61, which shares no factor with 64, so the end keeps
  // falling at different places in a block. At length 0 the pointer is the guarded address itself,
  // and reading even one byte faults.
  for (size_t length = 0; length <= page; length += (length < 200 ? 1 : 61)) {
    const uint8_t* data = end - length;
    ASSERT_EQ(hex_of(data, length), reference_hex(data, length)) << "length " << length;
  }
  for (const Form& form : fast_forms()) {
    // With 4096-byte pages this goes up to 64 blocks, where the input starts exactly at base.
    for (size_t count = 0; count <= page / 64; ++count) {
      uint32_t want[8], got[8];
      std::copy(SHA256_INITIAL_HASH.begin(), SHA256_INITIAL_HASH.end(), want);
      memcpy(got, want, sizeof want);
      sha256_blocks_reference(want, end - 64 * count, count);
      form.fn(got, end - 64 * count, count);
      ASSERT_EQ(memcmp(want, got, sizeof want), 0) << form.name << ", " << count << " blocks";
    }
  }
  munmap(map, 2 * page);
}

TEST(Sha256, LargeInputMatchesReference) {
  std::mt19937_64 rng(test_seed() ^ 0x1a26e);
  // 3145745 bytes: 49152 whole blocks and 17 bytes over, handed to the library in one call.
  const std::vector<uint8_t> data = random_bytes(rng, (3 << 20) + 17);
  EXPECT_EQ(hex_of(data.data(), data.size()), reference_hex(data.data(), data.size()));
}

TEST(Sha256, TransformIsOneCompressionOfTheState) {
  std::mt19937_64 rng(test_seed() ^ 0x7a);
  for (int round = 0; round < 200; ++round) {
    Sha256Context ctx;
    for (auto& w : ctx.state) w = static_cast<uint32_t>(rng());
    ctx.bit_count = rng();
    // Kept below 64, the range the field has between updates, since a full block is compressed at
    // once.
    ctx.block_used = static_cast<uint32_t>(rng() % 64);
    for (auto& b : ctx.block) b = static_cast<uint8_t>(rng());
    // Transform may change only the state words. This copy shows that the counts and the buffered
    // bytes are untouched.
    const Sha256Context before = ctx;
    const std::vector<uint8_t> block = random_bytes(rng, 64);

    uint32_t want[8];
    memcpy(want, ctx.state, sizeof want);
    sha256_blocks_reference(want, block.data(), 1);
    sha256_transform(&ctx, block.data());
    ASSERT_EQ(memcmp(ctx.state, want, sizeof want), 0) << "round " << round;
    EXPECT_EQ(ctx.bit_count, before.bit_count);
    EXPECT_EQ(ctx.block_used, before.block_used);
    EXPECT_EQ(memcmp(ctx.block, before.block, sizeof ctx.block), 0);
  }
}

TEST(Sha256, InitAndFinalFollowTheAlgorithm) {
  // init sets the published words and zero counts; final leaves the padded
  // last block in the context and the total length in bit_count.
  Sha256Context ctx;
  // Filled with nonzero bytes so that the zero counts checked below must come from sha256_init.
  memset(&ctx, 0xee, sizeof ctx);
  sha256_init(&ctx);
  const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  EXPECT_EQ(memcmp(ctx.state, initial, sizeof initial), 0);
  EXPECT_EQ(ctx.bit_count, 0u);
  EXPECT_EQ(ctx.block_used, 0u);

  sha256_update(&ctx, "abc", 3);
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_final(&ctx, digest);
  EXPECT_EQ(render(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ctx.bit_count, 24u);
  const uint8_t padded[8] = {'a', 'b', 'c', 0x80, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(ctx.block, padded, sizeof padded), 0);
  // The bit length is stored big-endian in bytes 56 to 63, so 24 lands in the last one.
  EXPECT_EQ(ctx.block[63], 24);
}

TEST(Sha256, ConstantsFollowTheirRule) {
  // Recomputed in floating point: 32 fractional bits of cube and square
  // roots of small primes need about 36 significant bits.
  std::vector<int> primes;
  for (int n = 2; primes.size() < 64; ++n) {
    bool prime = true;
    // Trial division by the primes found so far; once a divisor turns up, prime stays false.
    for (int p : primes) prime = prime && n % p != 0;
    if (prime) primes.push_back(n);
  }
  for (size_t i = 0; i < 64; ++i) {
    const long double r = cbrtl(static_cast<long double>(primes[i]));
    const auto bits = static_cast<uint32_t>(std::floor((r - std::floor(r)) * 4294967296.0L));
    EXPECT_EQ(SHA256_ROUND_CONSTANTS[i], bits) << "K[" << i << "]";
  }
  for (size_t i = 0; i < 8; ++i) {
    const long double r = sqrtl(static_cast<long double>(primes[i]));
    // Multiplying the fraction by 2^32 and dropping the rest keeps its first 32 bits: the root of
    // 2 is 1.41421356..., and 0.41421356... gives 0x6a09e667, the first initial word.
    const auto bits = static_cast<uint32_t>(std::floor((r - std::floor(r)) * 4294967296.0L));
    EXPECT_EQ(SHA256_INITIAL_HASH[i], bits) << "H[" << i << "]";
  }
}

TEST(Sha256, FastestAvailableFormIsChosen) {
#if defined(DUNOR_PORTABLE) || !defined(__x86_64__)
  EXPECT_EQ(sha256_blocks_shani(), nullptr);
  EXPECT_EQ(sha256_blocks_bmi2(), nullptr);
  EXPECT_STREQ(sha256_active_name(), "portable");
#else
  unsigned a, b, c, d;
  ASSERT_TRUE(__get_cpuid(1, &a, &b, &c, &d));
  // Has to be worked out before the next query, which overwrites the same four variables. The
  // shani form counts as available only with these two extensions as well as SHA.
  const bool ssse3_sse41 = (c & bit_SSSE3) && (c & bit_SSE4_1);
  ASSERT_TRUE(__get_cpuid_count(7, 0, &a, &b, &c, &d));
  const bool has_sha = ssse3_sse41 && (b & bit_SHA);
  const bool has_bmi2 = b & bit_BMI2;
  EXPECT_EQ(sha256_blocks_shani() != nullptr, has_sha);
  EXPECT_EQ(sha256_blocks_bmi2() != nullptr, has_bmi2);
  // The order of preference is shani, then bmi2, then portable.
  EXPECT_STREQ(sha256_active_name(), has_sha ? "shani" : has_bmi2 ? "bmi2" : "portable");
#endif
  // Repeated calls must return the same function.
  EXPECT_EQ(sha256_blocks_active(), sha256_blocks_active());
}

TEST(Sha256, KnownAnswerTellsABrokenFormFromAWorkingOne) {
  EXPECT_TRUE(sha256_known_answer(&sha256_blocks_reference));
  for (const Form& form : fast_forms()) EXPECT_TRUE(sha256_known_answer(form.fn)) << form.name;
  // A form that skips the last round's feed-forward of one word.
  const Sha256BlocksFn broken = [](uint32_t state[8], const uint8_t* blocks, size_t count) {
    const uint32_t h7 = state[7];
    sha256_blocks_reference(state, blocks, count);
    state[7] = h7;
  };
  EXPECT_FALSE(sha256_known_answer(broken));
}

}  // namespace
}  // namespace dunor
