// The cost of one request to a spinning disk, as the disk model charges it.
//
// A request of `length` bytes at byte `offset` of a disk of `capacity`
// bytes, with the head resting at `head` (where the previous request
// ended), takes
//
//   seek      0 when offset == head (the request continues the last one),
//             else seek_min + (seek_max - seek_min) * sqrt(d / capacity),
//             d = |offset - head|: the head's travel grows with the square
//             root of the distance, as it does for an arm that accelerates
//             over the first half of the way and brakes over the second
//   rotation  half a revolution (30 / rpm seconds) for every request that
//             does not continue the last one: on average the sector is half
//             a turn away once the head is over its track
//   transfer  the bytes at the rate under the head, which falls linearly
//             from outer_rate at offset 0 (the outer edge, the longest
//             tracks) to inner_rate at the end of the disk:
//             r(x) = outer_rate - (outer_rate - inner_rate) * x / capacity,
//             so the time is the integral of dx / r(x) over the request
//             (computed in closed form, ln(r(a) / r(b)) / k with k the
//             slope, by log1p so that small requests keep their digits)
//
// Rates are bytes per second, times are seconds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace dunor::disk_model {

struct DiskParams {
  double seek_min_s = 0.0005;
  double seek_max_s = 0.015;
  double rpm = 7200;
  double outer_rate = 180e6;  // bytes/s at offset 0
  double inner_rate = 90e6;   // bytes/s at the end of the disk
  uint64_t capacity = 0;      // bytes
};

// The seek from `head` to `offset`: 0 for no travel.
inline double seek_seconds(const DiskParams& p, uint64_t head, uint64_t offset) {
  if (head == offset || p.capacity == 0) return 0;
  const double d = static_cast<double>(head > offset ? head - offset : offset - head);
  const double fraction = std::min(1.0, d / static_cast<double>(p.capacity));
  return p.seek_min_s + (p.seek_max_s - p.seek_min_s) * std::sqrt(fraction);
}

// The rotational wait of a request that does not continue the last one.
inline double rotation_seconds(const DiskParams& p) {
  return p.rpm > 0 ? 30.0 / p.rpm : 0;
}

// The rate under the head at byte `x` (clamped to the disk).
inline double rate_at(const DiskParams& p, double x) {
  if (p.capacity == 0) return p.outer_rate;
  const double f = std::clamp(x / static_cast<double>(p.capacity), 0.0, 1.0);
  return p.outer_rate - (p.outer_rate - p.inner_rate) * f;
}

// The time to pass `length` bytes from `offset` under the head.
inline double transfer_seconds(const DiskParams& p, uint64_t offset, uint64_t length) {
  const double a = static_cast<double>(offset);
  const double b = a + static_cast<double>(length);
  const double k = p.capacity ? (p.outer_rate - p.inner_rate) / static_cast<double>(p.capacity) : 0;
  const double rb = rate_at(p, b);
  if (std::fabs(k) < 1e-300 || b > static_cast<double>(p.capacity))
    return static_cast<double>(length) / ((rate_at(p, a) + rb) / 2);
  return std::log1p(k * (b - a) / rb) / k;  // ln(r(a) / r(b)) / k
}

// The whole cost of one request with the head at `head`.
inline double request_seconds(const DiskParams& p, uint64_t head, uint64_t offset,
                              uint64_t length) {
  const bool continues = head == offset;
  return seek_seconds(p, head, offset) + (continues ? 0 : rotation_seconds(p)) +
         transfer_seconds(p, offset, length);
}

}  // namespace dunor::disk_model
