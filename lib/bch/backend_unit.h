// What every back end's unit holds beside its entry points (backend.h): its
// name, by which a program registers the one back end it links, and the
// process-wide execution mode.
//
// Registration. The drivers refer to BCH_BACKEND_NAME, and every back end
// defines it in the unit of its job entry points, as strong definitions
// like all its symbols. A program linking libdunor.a alone gets the back end
// the library was built with (the one source CMake chose). A program that
// links another back end's objects gets that one: its name is then defined
// and nothing pulls the library's. Two back ends in one program define the
// same symbols and fail to link; a back end linked without its name beside
// the library's own makes the linker pull the library's as well, and fails
// the same way. No definition is weak, so nothing depends on link order.
#pragma once

#include <atomic>
#include <cstdint>

#include "bch/backend.h"

namespace dunor::detail {

// The linked back end's name ("null", "parallel", ...).
extern const char BCH_BACKEND_NAME[];

// The execution mode a back end holds for the drivers: BCH_MODE_AUTO at
// start. Atomic, so that a thread may change it while others run jobs;
// each job reads it once.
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
