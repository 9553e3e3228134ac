// Hooks that only tests call, in a library of their own,
// libdunor_testonly.a, which test programs link beside libdunor.a;
// libdunor.a holds none of them.
#pragma once

namespace dunor::detail {

// Takes every shared encoder and field (bch/core_internal.h) out of its slot
// and frees it, so that the next use builds it again: for tests that count
// allocations from a cold start, or that leave nothing behind for the leak
// check. No other thread may be using the library, and no pointer to one of
// those records (gf_get_field's included) may be used afterwards.
void bch_shared_reset_for_tests();

}  // namespace dunor::detail
