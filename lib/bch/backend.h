// The accelerator back-end interface of the codec drivers.
//
// Before doing a job on the processor, each driver (bch_encode_buffer,
// bch_decode_buffer, bch_encode_batch, bch_decode_batch) may hand the whole
// job to an accelerator through the free functions below. libdunor.a
// carries one back end, chosen when it is built: the null one
// (backend_null.cc, backend_null_queue.cc), which declines every job, or the
// parallel one (parallel/). A program may link another back end's objects
// in its place; it then defines that back end's name (bch/backend_unit.h),
// and linking two back ends fails with duplicate definitions.
//
// Optional linkage: bch_get_backend_mode, bch_backend_available,
// bch_backend_encode_batch and bch_backend_decode_batch may be missing from a
// back end. The drivers reference them weakly (bch/backend_optional.h) and
// test for their presence: an absent mode query counts as BCH_MODE_AUTO, an
// absent availability query or batch entry point means the processor path.
//
// The execution mode is held by the back end's unit: one process-wide value,
// BCH_MODE_AUTO at start, read and written atomically (bch/backend_unit.h),
// so that it may be changed while other threads run jobs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/code.h"

namespace dunor {

struct BchEncodeJob;
struct BchDecodeJob;

// Execution modes.
inline constexpr int32_t BCH_MODE_AUTO = 0;     // offer jobs from a size threshold on
inline constexpr int32_t BCH_MODE_BACKEND = 1;  // offer every job
inline constexpr int32_t BCH_MODE_CPU = 2;      // never offer a job

// ---- Entry points the drivers call -------------------------------------

// Non-zero when the back end can take jobs now. The null back end answers 0.
// Optional.
int bch_backend_available();

// Encodes a whole buffer as bch_encode_buffer would (same arguments, out has
// room for bch_encoded_size (data_len, code) bytes). Returns the bytes
// written, or 0 when the job was not done; a back end that declines must not
// have touched the caller's input. Called only after bch_backend_available
// answered non-zero. The null back end answers 0.
uint64_t bch_backend_encode(const uint8_t* data, uint64_t data_len, const BchCode* code,
                            uint8_t* out);

// Decodes a whole buffer as bch_decode_buffer would. Returns 0 when the job
// was done (out and, when non-null, *corrected filled exactly as the
// processor path fills them); any other value means not done. The null back
// end answers -2.
int bch_backend_decode(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                       const BchCode* code, uint8_t* out, int32_t* corrected);

// Stores the execution mode: 0, 1 or 2 (BCH_MODE_*). A value above 2 is
// refused with -1 and the mode is kept; otherwise returns 0. Nothing in the
// library calls it.
int bch_set_backend_mode(uint32_t mode);

// The current execution mode. A value other than 0, 1 or 2 is treated by the
// drivers like BCH_MODE_AUTO. Optional.
int32_t bch_get_backend_mode();

// Does a whole batch (records as for bch_encode_batch). Returns 0 when every
// job was done, 1 when done with at least one job failed (every record then
// filled by the back end); any other value means not done. The null back end
// answers -2. Optional.
int bch_backend_encode_batch(BchEncodeJob* jobs, int32_t count);

// As bch_backend_encode_batch, for decode jobs. Optional.
int bch_backend_decode_batch(BchDecodeJob* jobs, int32_t count);

// ---- Device management: nothing in the library calls these -------------
//
// They complete the interface an accelerator offers to a program that wants
// to manage it directly. The null back end answers as noted, reading none of
// the arguments it does not say it reads.

// Brings the accelerator up. Returns 0 on success, -1 when there is none to
// bring up (null back end: -1).
int bch_backend_init();

// Makes device `index` the one jobs go to. Returns 0 or -1 (null: -1).
int bch_backend_select_device(int32_t index);

// Releases the accelerator. Returns 0 (null: 0).
int bch_backend_shutdown();

// Number of accelerator devices present (null: 0).
int32_t bch_backend_device_count();

// Writes the name of device `index` as a NUL-terminated string into buf of
// size bytes, truncated to fit. Returns 0, or -1 when there is no such
// device. The null back end stores an empty string when buf is non-null and
// size non-zero, and returns -1.
int bch_backend_device_name(int32_t index, char* buf, size_t size);

// Counters of the accelerator since it was brought up; 64 bytes.
struct BchBackendStats {
  uint64_t jobs_offered;     // jobs the drivers handed over
  uint64_t jobs_done;        // jobs reported done
  uint64_t jobs_declined;    // jobs handed back to the processor path
  uint64_t bytes_in;         // input bytes of the jobs done
  uint64_t bytes_out;        // output bytes of the jobs done
  uint64_t bits_corrected;   // bits corrected by decode jobs done
  uint64_t codeword_errors;  // codewords the accelerator could not correct
  uint64_t busy_ns;          // time the device spent on jobs
};
static_assert(sizeof(BchBackendStats) == 64);

// Fills *stats with the counters. The null back end clears the 64 bytes
// when stats is non-null.
void bch_backend_get_stats(BchBackendStats* stats);

// Prepares the device for jobs of `code` (uploads its tables). Returns 0
// when prepared, -2 when the back end does not do it (null: -2).
int bch_backend_prepare_code(const BchCode* code);

// Waits until the device has finished every job it holds. Returns 0 (null:
// 0, nothing is ever pending).
int bch_backend_drain();

}  // namespace dunor
