// The null back end's queue entry points, in a unit of their own: a back end
// that has no queue of its own can leave them out and still link, taking
// these from libdunor.a without pulling the rest of the null back end.
#include "bch/backend.h"

namespace dunor {

int bch_backend_prepare_code(const BchCode*) {
  return -2;
}

int bch_backend_drain() {
  return 0;
}

}  // namespace dunor
