// The scriptable test back end (see test_backend.h). The variant is chosen
// at compile time: DUNOR_TEST_BACKEND_NO_MODE, DUNOR_TEST_BACKEND_NO_AVAILABLE
// and DUNOR_TEST_BACKEND_NO_BATCH leave the corresponding entry points out.
#include "test_backend.h"

#include <cstring>

#include "bch/backend.h"
#include "bch/batch.h"
#include "bch/code.h"

namespace dunor {
namespace test_backend {
namespace {

Script script;
Calls counters;
int32_t mode = BCH_MODE_AUTO;

// Null or empty outputs are skipped, since memset must not be given a null pointer even for zero
// bytes.
void fill(uint8_t* p, uint64_t len, uint8_t byte) {
  if (p && len) memset(p, byte, len);
}

// Encode and decode jobs name these fields alike, so one template serves both. Every record gets
// the same outcome over its full out_capacity, and a count of zero or less touches nothing.
template <typename Job>
void mark_records(Job* jobs, int32_t count, bool done) {
  for (int32_t i = 0; i < count; ++i) {
    Job& j = jobs[i];
    fill(j.out, j.out_capacity, done ? DONE_BYTE : LITTER_BYTE);
    j.out_len = done ? DONE_OUT_LEN : LITTER_OUT_LEN;
    j.corrected = done ? DONE_CORRECTED : LITTER_CORRECTED;
    j.status = done ? DONE_STATUS : LITTER_STATUS;
  }
}

}  // namespace

bool has_mode_query() {
#ifdef DUNOR_TEST_BACKEND_NO_MODE
  return false;
#else
  return true;
#endif
}

bool has_available() {
#ifdef DUNOR_TEST_BACKEND_NO_AVAILABLE
  return false;
#else
  return true;
#endif
}

bool has_batch() {
#ifdef DUNOR_TEST_BACKEND_NO_BATCH
  return false;
#else
  return true;
#endif
}

void reset() {
  script = Script{};
  counters = Calls{};
  mode = BCH_MODE_AUTO;
}

void set_script(const Script& s) {
  script = s;
}

const Calls& calls() {
  return counters;
}

void force_mode(int32_t raw) {
  mode = raw;
}

}  // namespace test_backend

using namespace test_backend;

uint64_t bch_backend_encode(const uint8_t*, uint64_t data_len, const BchCode* code, uint8_t* out) {
  ++counters.encode;
  counters.last_size = data_len;
  counters.last_code_id = code->id;
  // Nonzero means done here, the reverse of decode. The answer is only returned, not used as a
  // length: with encode_answer 1 the whole bch_encoded_size is still filled.
  bool done = script.encode_answer != 0;
  fill(out, bch_encoded_size(data_len, code), done ? DONE_BYTE : LITTER_BYTE);
  return script.encode_answer;
}

int bch_backend_decode(const uint8_t*, uint64_t, uint64_t data_len, const BchCode* code,
                       uint8_t* out, int32_t* corrected) {
  ++counters.decode;
  counters.last_size = data_len;
  counters.last_code_id = code->id;
  // Only 0 is done, so the default answer of -2 litters data_len bytes of out before declining.
  // The caller may pass a null corrected.
  bool done = script.decode_answer == 0;
  fill(out, data_len, done ? DONE_BYTE : LITTER_BYTE);
  if (corrected) *corrected = done ? DONE_CORRECTED : LITTER_CORRECTED;
  return script.decode_answer;
}

#ifndef DUNOR_TEST_BACKEND_NO_AVAILABLE
int bch_backend_available() {
  ++counters.available;
  return script.available;
}
#endif

#ifndef DUNOR_TEST_BACKEND_NO_MODE
int bch_set_backend_mode(uint32_t m) {
  // m is unsigned, so an argument of -1 arrives as 4294967295 and is refused too; a refusal keeps
  // the mode as it was.
  if (m > static_cast<uint32_t>(BCH_MODE_CPU)) return -1;
  mode = static_cast<int32_t>(m);
  return 0;
}

int32_t bch_get_backend_mode() {
  ++counters.get_mode;
  return mode;
}
#endif

#ifndef DUNOR_TEST_BACKEND_NO_BATCH
int bch_backend_encode_batch(BchEncodeJob* jobs, int32_t count) {
  ++counters.encode_batch;
  counters.last_count = count;
  // Answers 0 and 1 both mark every record with DONE_STATUS, whichever of the two is returned; an
  // answer such as -2 litters all the records first.
  mark_records(jobs, count, script.batch_answer == 0 || script.batch_answer == 1);
  return script.batch_answer;
}

int bch_backend_decode_batch(BchDecodeJob* jobs, int32_t count) {
  ++counters.decode_batch;
  counters.last_count = count;
  mark_records(jobs, count, script.batch_answer == 0 || script.batch_answer == 1);
  return script.batch_answer;
}
#endif

}  // namespace dunor
