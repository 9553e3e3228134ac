// The disk model's cost of a request, held to figures worked out by hand
// from the model's rule (seek by the square root of the distance, half a
// revolution, a rate falling linearly across the disk).
#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "../../testing/disk_model/disk_cost.h"
#include "common/seed.h"

namespace {

using dunor::disk_model::DiskParams;
using dunor::disk_model::request_seconds;
using dunor::disk_model::rotation_seconds;
using dunor::disk_model::seek_seconds;
using dunor::disk_model::transfer_seconds;

DiskParams disk(uint64_t capacity) {
  DiskParams p;  // 0.5-15 ms, 7200 rpm, 180-90 MB/s
  p.capacity = capacity;
  return p;
}

TEST(DiskCost, SeekGrowsWithTheSquareRootOfTheDistance) {
  const uint64_t C = 4'000'000'000;
  const DiskParams p = disk(C);
  struct Case {
    uint64_t head, offset;
    double ms;
  } cases[] = {
      {1000, 1000, 0},               // no travel
      {0, C, 15},                    // the whole disk
      {C, 0, 15},                    // and back
      {0, C / 4, 0.5 + 14.5 * 0.5},  // a quarter: sqrt(1/4)
      {C / 2, C / 2 + C / 100, 0.5 + 14.5 * 0.1},
      {C / 2 + C / 100, C / 2, 0.5 + 14.5 * 0.1},
      {0, 1, 0.5 + 14.5 * std::sqrt(1.0 / 4e9)},  // the shortest seek
      {0, 2 * C, 15},                             // beyond the disk: the longest
  };
  for (const Case& c : cases)
    EXPECT_NEAR(seek_seconds(p, c.head, c.offset), c.ms / 1e3, 1e-12)
        << c.head << " -> " << c.offset;
}

TEST(DiskCost, RotationIsHalfARevolution) {
  DiskParams p = disk(1 << 30);
  EXPECT_NEAR(rotation_seconds(p), 0.5 * 60 / 7200, 1e-15);  // 4.1667 ms
  p.rpm = 5400;
  EXPECT_NEAR(rotation_seconds(p), 0.5 * 60 / 5400, 1e-15);  // 5.5556 ms
  p.rpm = 0;
  EXPECT_EQ(rotation_seconds(p), 0);
}

TEST(DiskCost, TransferFollowsTheRateAcrossTheDisk) {
  const uint64_t C = 4'000'000'000;
  const DiskParams p = disk(C);
  // Small requests: their size over the rate at their middle (the rate
  // falls by 90 MB/s over the 4 GB; to second order the mean rate is the
  // middle's). 180 MB/s at the edge, 135 half way, 90 at the end:
  EXPECT_NEAR(transfer_seconds(p, 0, 180'000), 180'000 / (180e6 - 90e6 * 90'000 / 4e9), 1e-13);
  EXPECT_NEAR(transfer_seconds(p, C / 2 - 67'500, 135'000), 1e-3, 1e-13);
  EXPECT_NEAR(transfer_seconds(p, C - 90'000, 90'000), 90'000 / (90e6 + 90e6 * 45'000 / 4e9),
              1e-13);
  // The whole disk: the integral of dx / (a - k x) over [0, C] is
  // C / (a - b) * ln(a / b) = 4e9 / 90e6 * ln 2.
  EXPECT_NEAR(transfer_seconds(p, 0, C), 4e9 / 90e6 * std::log(2.0), 1e-9);
  // A disk of one rate: size over rate.
  DiskParams flat = p;
  flat.inner_rate = flat.outer_rate;
  EXPECT_NEAR(transfer_seconds(flat, C / 3, 360'000'000), 2.0, 1e-12);
}

TEST(DiskCost, TransferOfARunIsTheSumOfItsPieces) {
  const uint64_t C = 3'000'000'000;
  const DiskParams p = disk(C);
  std::mt19937_64 rng(dunor::test::test_seed("DiskCost.TransferOfARunIsTheSumOfItsPieces"));
  for (int i = 0; i < 1000; ++i) {
    const uint64_t a = rng() % C;
    const uint64_t n = rng() % (C - a) + 1;
    const uint64_t cut = rng() % n;
    const double whole = transfer_seconds(p, a, n);
    const double pieces = transfer_seconds(p, a, cut) + transfer_seconds(p, a + cut, n - cut);
    ASSERT_NEAR(pieces, whole, 1e-12 + whole * 1e-12) << a << " + " << n << " cut at " << cut;
  }
}

TEST(DiskCost, ARequestThatContinuesTheLastOnlyTransfers) {
  const uint64_t C = 4'000'000'000;
  const DiskParams p = disk(C);
  EXPECT_EQ(request_seconds(p, 1 << 20, 1 << 20, 4096), transfer_seconds(p, 1 << 20, 4096));
  EXPECT_NEAR(request_seconds(p, 0, C / 4, 4096),
              seek_seconds(p, 0, C / 4) + 0.5 * 60 / 7200 + transfer_seconds(p, C / 4, 4096),
              1e-15);
  EXPECT_NEAR(request_seconds(p, 0, C / 4, 4096), 7.75e-3 + 4.1666667e-3 + 4096 / 157.5e6, 1e-9);
}

}  // namespace
