// Emptying the BCH core's caches between tests.
#include "bch/core_internal.h"
#include "testonly/testonly.h"

namespace dunor::detail {

void bch_shared_reset_for_tests() {
  BchSharedSlots& slots = bch_shared_slots();
  std::lock_guard<std::mutex> lock(slots.build_mutex);
  for (auto& slot : slots.encoders) bch_shared_encoder_free(slot.exchange(nullptr));
  for (auto& slot : slots.fields) bch_shared_field_free(slot.exchange(nullptr));
}

}  // namespace dunor::detail
