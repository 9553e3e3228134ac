// The benchmarks' clock: the calling thread's CPU time, so that a figure
// stays that of one core when the machine is shared with other work.
#pragma once

#include <ctime>

namespace dunor {

inline double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

}  // namespace dunor
