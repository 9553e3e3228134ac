// Every test of this program starts in BCH_MODE_BACKEND, with the parallel
// back end on four threads and runs of one codeword's worth, so that each
// job the codec's tests make is offered to the back end and done in pieces.
#include <gtest/gtest.h>

#include "bch/backend.h"
#include "bch/parallel/backend_parallel.h"

namespace dunor {
namespace {

class OfferEveryJob : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    bch_parallel_set_threads(4);
    bch_parallel_set_run_bytes(1);
    bch_set_backend_mode(BCH_MODE_BACKEND);
  }
  void OnTestEnd(const testing::TestInfo&) override { bch_set_backend_mode(BCH_MODE_AUTO); }
};

const bool installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new OfferEveryJob);
  return true;
}();

}  // namespace
}  // namespace dunor
