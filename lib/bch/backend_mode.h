// The execution mode a back end holds for the drivers: one process-wide
// value, BCH_MODE_AUTO at start. Atomic, so that a thread may change it while
// others run jobs; each job reads it once.
#pragma once

#include <atomic>
#include <cstdint>

#include "bch/backend.h"

namespace dunor::detail {

class BchBackendMode {
 public:
  // bch_set_backend_mode: 0, 1 or 2 stored, anything above refused with -1.
  int set(uint32_t mode) {
    if (mode > static_cast<uint32_t>(BCH_MODE_CPU)) return -1;
    value_.store(static_cast<int32_t>(mode), std::memory_order_relaxed);
    return 0;
  }
  int32_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> value_{BCH_MODE_AUTO};
};

}  // namespace dunor::detail
