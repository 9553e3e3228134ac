// Batch encoding and decoding: one dispatch decision for the whole batch,
// then the processor path job by job.
//
// The batch's size for dispatch is the sum of every job's data_len (a job
// without a code counts too), its strength the largest t among jobs that have
// a code. A back end that answers 0 or 1 has done the batch and filled every
// record; any other answer sends the batch to the processor path, which first
// resets every record so that nothing the back end wrote survives.
#include "bch/batch.h"

#include "bch/backend_optional.h"
#include "bch/codec_internal.h"

namespace dunor {
namespace {

// Sum of the jobs' data sizes and their largest strength; records' results
// reset on the way. The sum is held at UINT64_MAX rather than wrapped, so a
// batch of enormous jobs is not taken for a small one.
template <typename Job>
void survey(Job* jobs, int32_t count, uint64_t* total, int* strength) {
  uint64_t sum = 0;
  int t = 0;
  for (int32_t i = 0; i < count; ++i) {
    Job& j = jobs[i];
    j.out_len = 0;
    j.corrected = 0;
    j.status = 0;
    if (__builtin_add_overflow(sum, j.data_len, &sum)) sum = UINT64_MAX;
    if (j.code && j.code->t > t) t = j.code->t;
  }
  *total = sum;
  *strength = t;
}

template <typename Job>
void reset(Job* jobs, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    jobs[i].out_len = 0;
    jobs[i].corrected = 0;
    jobs[i].status = 0;
  }
}

// The encoded size of a job's data, false when it does not fit in 64 bits
// (no output area can hold it, and no encoded buffer can match it).
bool encoded_size(uint64_t data_len, const BchCode* code, uint64_t* size) {
  return bch_encoded_size_checked(data_len, code, size) == 0;
}

bool encode_job(BchEncodeJob& j) {
  uint64_t need = 0;
  if (!j.code || (!j.data && j.data_len != 0) || !j.out) return false;
  if (!encoded_size(j.data_len, j.code, &need) || j.out_capacity < need) return false;
  uint64_t written = detail::bch_encode_buffer_cpu(j.data, j.data_len, j.code, j.out);
  if (written != need) return false;
  j.out_len = written;
  return true;
}

bool decode_job(BchDecodeJob& j) {
  uint64_t need = 0;
  if (!j.code || !j.encoded || !j.out || j.out_capacity < j.data_len) return false;
  if (!encoded_size(j.data_len, j.code, &need) || j.encoded_len != need) return false;
  int64_t sum = 0;
  if (detail::bch_decode_buffer_cpu(j.encoded, j.encoded_len, j.data_len, j.code, j.out, &sum) != 0)
    return false;
  j.corrected = detail::bch_corrected_count(sum);
  j.out_len = j.data_len;
  return true;
}

template <typename Job, typename Backend, typename Work>
int run_batch(Job* jobs, int32_t count, Backend backend, Work work) {
  if (!jobs || count < 0) return -1;
  if (count == 0) return 0;
  uint64_t total = 0;
  int strength = 0;
  survey(jobs, count, &total, &strength);
  if (detail::bch_should_offer(total, strength, true, backend != nullptr)) {
    int answer = backend(jobs, count);
    if (answer == 0 || answer == 1) return answer;
    reset(jobs, count);
  }
  bool failed = false;
  for (int32_t i = 0; i < count; ++i) {
    if (!work(jobs[i])) {
      jobs[i].status = -1;
      jobs[i].out_len = 0;
      jobs[i].corrected = 0;
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace

int bch_encode_batch(BchEncodeJob* jobs, int32_t count) {
  return run_batch(jobs, count, &bch_backend_encode_batch, encode_job);
}

int bch_decode_batch(BchDecodeJob* jobs, int32_t count) {
  return run_batch(jobs, count, &bch_backend_decode_batch, decode_job);
}

}  // namespace dunor
