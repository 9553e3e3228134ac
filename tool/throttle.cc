#include "throttle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace dunor {
namespace {

// The kernel's ioprio interface (include/uapi/linux/ioprio.h).
constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr int IOPRIO_CLASS_IDLE = 3;

// Longest single call, as a share of one second of the rate, and its floor.
constexpr double CALL_SHARE = 0.25;
constexpr size_t CALL_FLOOR = size_t{64} << 10;

}  // namespace

int enter_idle_io_class() {
  const int value = IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT;
  return syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, value) == 0 ? 0 : -1;
}

int current_io_class() {
  const long value = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0);
  if (value < 0) return -1;
  return static_cast<int>(value >> IOPRIO_CLASS_SHIFT);
}

RateLimiter::RateLimiter(uint64_t bytes_per_second, Clock clock, Sleep sleep)
    : rate_(bytes_per_second), clock_(clock), sleep_(sleep) {}

void RateLimiter::account(uint64_t bytes) {
  if (rate_ == 0) return;
  const double rate = static_cast<double>(rate_);
  const double now = clock_();
  // The bucket starts empty: the first second is not a burst.
  if (last_ >= 0) allowance_ = std::min(rate, allowance_ + (now - last_) * rate);
  last_ = now;
  allowance_ -= static_cast<double>(bytes);
  if (allowance_ >= 0) return;
  sleep_(-allowance_ / rate);
  // The wait refilled exactly what was missing; time the next call from
  // the clock as it now reads, so that a longer sleep counts as idle time.
  const double after = clock_();
  allowance_ = std::min(rate, allowance_ + (after - now) * rate);
  last_ = after;
}

size_t RateLimiter::call_bytes(size_t wanted) const {
  if (rate_ == 0) return wanted;
  const double share = static_cast<double>(rate_) * CALL_SHARE;
  const size_t most = std::max(CALL_FLOOR, static_cast<size_t>(share));
  return std::min(wanted, most);
}

double RateLimiter::monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void RateLimiter::sleep_seconds(double secs) {
  if (secs <= 0) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(secs);
  ts.tv_nsec = static_cast<long>((secs - static_cast<double>(ts.tv_sec)) * 1e9);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace dunor
