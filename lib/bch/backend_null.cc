// The null back end: no accelerator. It declines every job, so the drivers
// do all work on the processor, and it holds the process-wide execution mode.
//
// Every symbol the drivers need from a back end is defined in this unit,
// its name among them (bch/backend_unit.h).
#include <cstring>

#include "bch/backend.h"
#include "bch/backend_unit.h"

namespace dunor {

const char detail::BCH_BACKEND_NAME[] = "null";

namespace {

// BCH_MODE_AUTO at process start; changed only by bch_set_backend_mode.
detail::BchBackendMode backend_mode;

}  // namespace

int bch_backend_available() {
  return 0;
}

uint64_t bch_backend_encode(const uint8_t*, uint64_t, const BchCode*, uint8_t*) {
  return 0;
}

int bch_backend_decode(const uint8_t*, uint64_t, uint64_t, const BchCode*, uint8_t*, int32_t*) {
  return -2;
}

int bch_set_backend_mode(uint32_t mode) {
  return backend_mode.set(mode);
}

int32_t bch_get_backend_mode() {
  return backend_mode.get();
}

int bch_backend_encode_batch(BchEncodeJob*, int32_t) {
  return -2;
}

int bch_backend_decode_batch(BchDecodeJob*, int32_t) {
  return -2;
}

int bch_backend_init() {
  return -1;
}

int bch_backend_select_device(int32_t) {
  return -1;
}

int bch_backend_shutdown() {
  return 0;
}

int32_t bch_backend_device_count() {
  return 0;
}

int bch_backend_device_name(int32_t, char* buf, size_t size) {
  if (buf && size != 0) buf[0] = '\0';
  return -1;
}

void bch_backend_get_stats(BchBackendStats* stats) {
  if (stats) memset(stats, 0, sizeof *stats);
}

}  // namespace dunor
