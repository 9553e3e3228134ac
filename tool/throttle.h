// Being gentle on a live machine: the idle I/O scheduling class, and a cap
// on the bytes per second the refresh moves.
//
// The cap is a bucket of allowance that fills at the rate and holds at most
// one second of it; every read or write takes its bytes out, and when the
// bucket runs dry the caller sleeps until it is level again. Over any
// stretch of T seconds the bytes moved are then at most rate * (T + 1),
// and a long run takes the time its bytes imply at that rate. The clock and
// the sleep are handed in, so tests can run it on time of their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dunor {

// Puts the calling thread, and every thread and process it starts later,
// in the idle I/O scheduling class (ioprio_set, IOPRIO_CLASS_IDLE): its
// disk requests are served only when no other process wants the disk.
// Returns 0, or -1 with errno from the call.
int enter_idle_io_class();

// The I/O scheduling class of the calling thread as ioprio_get reports it
// (0 none, 1 real-time, 2 best-effort, 3 idle), or -1 with errno.
int current_io_class();

class RateLimiter {
 public:
  using Clock = double (*)();           // seconds on a monotonic clock
  using Sleep = void (*)(double secs);  // waits that long

  // `bytes_per_second` 0 means no cap: account never waits.
  explicit RateLimiter(uint64_t bytes_per_second, Clock clock = monotonic_seconds,
                       Sleep sleep = sleep_seconds);

  // Counts `bytes` just read or written and waits as long as the cap needs.
  void account(uint64_t bytes);

  // The most one read or write should move at once, `wanted` or less, so
  // that no single call asks for more than a quarter second of the rate
  // (at least 64 KiB). With no cap, `wanted`.
  size_t call_bytes(size_t wanted) const;

  uint64_t rate() const { return rate_; }

  static double monotonic_seconds();
  static void sleep_seconds(double secs);

 private:
  uint64_t rate_;
  Clock clock_;
  Sleep sleep_;
  double allowance_ = 0;  // bytes that may still go without waiting
  double last_ = -1;      // clock reading of the last account; -1 before the first
};

}  // namespace dunor
