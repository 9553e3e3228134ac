// The rate cap on time of the test's own, and the idle I/O class read back
// from the kernel.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "throttle.h"

namespace dunor::test {
namespace {

double fake_now = 0;
double slept = 0;
double fake_clock() {
  return fake_now;
}
void fake_sleep(double secs) {
  ASSERT_GE(secs, 0);
  slept += secs;
  fake_now += secs;
}

TEST(Throttle, NoCapNeverWaits) {
  fake_now = slept = 0;
  RateLimiter limiter(0, fake_clock, fake_sleep);
  for (int i = 0; i < 100; ++i) limiter.account(uint64_t{1} << 40);
  EXPECT_EQ(slept, 0);
  EXPECT_EQ(limiter.call_bytes(size_t{8} << 20), size_t{8} << 20);
}

// Moving bytes as fast as the caller can: the time taken is what the
// bytes imply at the rate, from the first byte on (no burst at the start).
TEST(Throttle, BackToBackCallsTakeTheTimeTheRateImplies) {
  fake_now = 100;
  slept = 0;
  RateLimiter limiter(50000000, fake_clock, fake_sleep);
  const uint64_t piece = 8u << 20;
  for (int i = 0; i < 32; ++i) limiter.account(piece);  // 256 MiB
  EXPECT_NEAR(fake_now - 100, 32.0 * piece / 50000000, 1e-6);
}

// A pause refills at most a second's worth: after sitting idle the caller
// may send one second of the rate at once, no more.
TEST(Throttle, IdleTimeBanksAtMostOneSecond) {
  fake_now = slept = 0;
  RateLimiter limiter(1000, fake_clock, fake_sleep);
  limiter.account(0);
  fake_now += 3600;
  limiter.account(1000);
  EXPECT_EQ(slept, 0);
  limiter.account(500);
  EXPECT_NEAR(slept, 0.5, 1e-9);
}

// Random sizes and pauses: at every point, the bytes moved since the start
// are at most rate * (elapsed + 1), and the waits were no longer than
// needed: the bytes are at least rate * (elapsed - pauses) minus a call.
TEST(Throttle, RandomTrafficStaysUnderTheCap) {
  std::mt19937_64 rng(test_seed("throttle"));
  for (int round = 0; round < 200; ++round) {
    const uint64_t rate = 1 + rng() % 100000000;
    fake_now = 5;
    slept = 0;
    RateLimiter limiter(rate, fake_clock, fake_sleep);
    double moved = 0;
    double paused = 0;
    double largest = 0;
    for (int i = 0; i < 300; ++i) {
      if (rng() % 4 == 0) {
        const double pause = static_cast<double>(rng() % 3000) / 1000.0;
        fake_now += pause;
        paused += pause;
      }
      const uint64_t bytes = rng() % (2 * rate + 1);
      largest = std::max(largest, static_cast<double>(bytes));
      limiter.account(bytes);
      moved += static_cast<double>(bytes);
      const double elapsed = fake_now - 5;
      ASSERT_LE(moved, static_cast<double>(rate) * (elapsed + 1) + 1) << round << " " << i;
      ASSERT_GE(moved + largest + 1, static_cast<double>(rate) * (elapsed - paused))
          << round << " " << i;
    }
  }
}

TEST(Throttle, CallSizeIsAQuarterSecondAtMost) {
  RateLimiter slow(1000000, fake_clock, fake_sleep);
  EXPECT_EQ(slow.call_bytes(size_t{8} << 20), 250000u);
  EXPECT_EQ(slow.call_bytes(1000), 1000u);
  RateLimiter crawl(1000, fake_clock, fake_sleep);
  EXPECT_EQ(crawl.call_bytes(size_t{8} << 20), size_t{64} << 10);
  RateLimiter fast(uint64_t{1} << 40, fake_clock, fake_sleep);
  EXPECT_EQ(fast.call_bytes(size_t{8} << 20), size_t{8} << 20);
}

// The class as the kernel keeps it, on a thread of the test's own so that
// the rest of the test program keeps its class.
TEST(Throttle, IdleClassReadsBack) {
  int before = -2, after = -2, result = -2;
  std::thread t([&] {
    before = current_io_class();
    result = enter_idle_io_class();
    after = current_io_class();
  });
  t.join();
  EXPECT_EQ(result, 0);
  EXPECT_NE(before, 3);
  EXPECT_EQ(after, 3);
  EXPECT_NE(current_io_class(), 3);
}

}  // namespace
}  // namespace dunor::test
