// The window digests of a refresh held to their straightforward form: the
// blocks hashed on the pool as they come, in pieces of any size, and the
// incremental form, give record_window_digest_of on seeded random windows;
// the plain form gives the SHA-256 of the window; the digests of windows
// of zeros are those of zero bytes.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "digests.h"
#include "record.h"
#include "support/sha256.h"

namespace dunor::test {
namespace {

WindowDigest plain_digest(const std::vector<uint8_t>& bytes) {
  WindowDigest d;
  sha256_digest(bytes.data(), bytes.size(), d.data());
  return d;
}

// The window handed to `digester` in random steps, as reads arrive.
WindowDigest digest_in_steps(WindowDigester& digester, const std::vector<uint8_t>& bytes,
                             std::mt19937_64& rng) {
  digester.begin(bytes.data(), bytes.size());
  uint64_t upto = 0;
  while (upto < bytes.size()) {
    upto = std::min<uint64_t>(bytes.size(), upto + 1 + rng() % (bytes.size() / 3 + 2));
    digester.advance(upto);
  }
  return digester.finish();
}

TEST(WindowDigests, PoolAndIncrementalFormsEqualTheStraightforwardOne) {
  std::mt19937_64 rng(test_seed("WindowDigests.PoolAndIncrementalFormsEqualTheStraightforwardOne"));
  for (unsigned workers : {1u, 3u}) {
    BlockPool pool(workers);
    for (int trial = 0; trial < 200; ++trial) {
      const uint64_t window = uint64_t{1} << (1 + rng() % 16);
      // Lengths at and around block and window bounds as well as random.
      const uint64_t block = record_block_bytes(window);
      const uint64_t choices[] = {
          1,      block - 1 + (block == 1), block, block + 1, window - 1 + (window == 1),
          window, 1 + rng() % window};
      const uint64_t length = choices[rng() % std::size(choices)];
      std::vector<uint8_t> bytes(length);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      const WindowDigest reference = record_window_digest_of(bytes.data(), length, window);
      WindowDigester blocks(&pool, window);
      EXPECT_EQ(digest_in_steps(blocks, bytes, rng), reference) << window << " " << length;
      RecordWindowHasher incremental(window);
      for (uint64_t at = 0; at < length;) {
        const uint64_t n = std::min<uint64_t>(length - at, 1 + rng() % (block + 7));
        incremental.update(bytes.data() + at, static_cast<size_t>(n));
        at += n;
      }
      EXPECT_EQ(incremental.finish(), reference) << window << " " << length;
      WindowDigester plain(nullptr, window);
      EXPECT_EQ(digest_in_steps(plain, bytes, rng), plain_digest(bytes));
    }
  }
}

// Two windows in flight on one pool, as the verification has them: each
// batch waits for its own blocks only and gets its own digest.
TEST(WindowDigests, TwoWindowsInFlightOnOnePool) {
  std::mt19937_64 rng(test_seed("WindowDigests.TwoWindowsInFlightOnOnePool"));
  BlockPool pool(4);
  const uint64_t window = 1 << 16;
  std::vector<uint8_t> a(window), b(window - 100);
  for (auto& x : a) x = static_cast<uint8_t>(rng());
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  WindowDigester da(&pool, window), db(&pool, window);
  da.begin(a.data(), a.size());
  db.begin(b.data(), b.size());
  da.advance(a.size() / 2);
  db.advance(b.size());
  da.advance(a.size());
  EXPECT_EQ(db.finish(), record_window_digest_of(b.data(), b.size(), window));
  EXPECT_EQ(da.finish(), record_window_digest_of(a.data(), a.size(), window));
}

TEST(WindowDigests, ZeroWindows) {
  for (bool blocks : {false, true}) {
    ZeroDigests zeros(blocks, 1 << 12);
    for (uint64_t length :
         {uint64_t{0}, uint64_t{1}, uint64_t{128}, uint64_t{4095}, uint64_t{4096}, uint64_t{128}}) {
      const std::vector<uint8_t> bytes(length, 0);
      EXPECT_EQ(zeros.of(length), blocks ? record_window_digest_of(bytes.data(), length, 1 << 12)
                                         : plain_digest(bytes))
          << blocks << " " << length;
    }
  }
}

}  // namespace
}  // namespace dunor::test
