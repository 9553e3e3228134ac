// The optional entry points of a back end (backend.h), redeclared weak for
// the drivers that test for their presence: in a program whose back end
// leaves one out its address is null, and the drivers take the processor
// path (or BCH_MODE_AUTO for the mode query). Only the drivers (and tests
// that look at what a back end defines) include this header: in a back
// end's own unit the attribute would make its definitions weak too.
#pragma once

#include <cstdint>

#include "bch/backend.h"

namespace dunor {

__attribute__((weak)) int32_t bch_get_backend_mode();
__attribute__((weak)) int bch_backend_available();
__attribute__((weak)) int bch_backend_encode_batch(BchEncodeJob* jobs, int32_t count);
__attribute__((weak)) int bch_backend_decode_batch(BchDecodeJob* jobs, int32_t count);

}  // namespace dunor
