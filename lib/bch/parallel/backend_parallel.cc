// The parallel back end's entry points: jobs cut into runs of whole
// codewords, each run done by the processor path on a pool thread.
//
// A run of words w0 .. w1-1 of a buffer with k data bytes and pb parity
// bytes per codeword reads data bytes w0*k .. min(w1*k, L) and encoded bytes
// from w0*(k + pb) on; only the buffer's last word can be short. Runs are at
// least MIN_RUN_BYTES of data, so that the processor path's set-up per call
// (its encoder and slice tables) stays small beside the work, and a buffer
// gets up to RUNS_PER_THREAD runs per thread, so that a slow run (a word
// that needs correcting) does not leave the other threads idle at the end.
//
// The execution mode and the back end's name live here, as in the null back
// end (bch/backend_unit.h).
#include "bch/parallel/backend_parallel.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bch/backend.h"
#include "bch/backend_unit.h"
#include "bch/batch.h"
#include "bch/codec_internal.h"
#include "bch/parallel/pool.h"
#include "support/guard.h"

namespace dunor {

const char detail::BCH_BACKEND_NAME[] = "parallel";

namespace {

detail::BchBackendMode backend_mode;

constexpr uint64_t MIN_RUN_BYTES = 256 * 1024;
std::atomic<uint64_t> min_run_bytes{MIN_RUN_BYTES};
constexpr uint64_t RUNS_PER_THREAD = 4;

// Runs decode side by side too: the core's encoders and Galois fields are
// built once per code and degree and shared, immutable, between threads, so
// bch_decode keeps no state of its own between calls.

std::mutex stats_lock;
BchBackendStats stats;

struct Clock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  uint64_t ns() const {
    auto d = std::chrono::steady_clock::now() - start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
};

// One job's outcome, for the counters.
struct Tally {
  uint64_t offered = 0, done = 0, declined = 0;
  uint64_t bytes_in = 0, bytes_out = 0, corrected = 0, errors = 0;
};

void record(const Tally& t, const Clock& clock) {
  std::lock_guard<std::mutex> l(stats_lock);
  stats.jobs_offered += t.offered;
  stats.jobs_done += t.done;
  stats.jobs_declined += t.declined;
  stats.bytes_in += t.bytes_in;
  stats.bytes_out += t.bytes_out;
  stats.bits_corrected += t.corrected;
  stats.codeword_errors += t.errors;
  stats.busy_ns += clock.ns();
}

// A run of whole codewords of one buffer, and what it came to.
struct Run {
  uint32_t job;         // index of its job (0 for a single buffer)
  uint64_t data_off;    // first data byte
  uint64_t data_len;    // data bytes
  uint64_t enc_off;     // first encoded byte
  uint64_t enc_len;     // encoded bytes
  int64_t corrected;    // decoding: bits corrected in the run
  bool failed;          // a word could not be done
};

// Words per run for a buffer of data_len (>= 1) bytes on `threads` threads.
uint64_t words_per_run(uint64_t data_len, uint64_t k, int threads) {
  const uint64_t words = (data_len - 1) / k + 1;
  const uint64_t least = (min_run_bytes.load(std::memory_order_relaxed) + k - 1) / k;
  const uint64_t slots = static_cast<uint64_t>(threads) * RUNS_PER_THREAD;
  const uint64_t even = (words + slots - 1) / slots;
  return even > least ? even : least;
}

uint64_t runs_of(uint64_t data_len, uint64_t k, uint64_t per) {
  return ((data_len - 1) / k + 1 + per - 1) / per;
}

// Fills runs[0 .. runs_of) for one buffer.
void cut(uint32_t job, uint64_t data_len, const BchCode* code, uint64_t per, Run* runs) {
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  const uint64_t words = (data_len - 1) / k + 1;
  for (uint64_t w0 = 0, i = 0; w0 < words; w0 += per, ++i) {
    const uint64_t w1 = w0 + per < words ? w0 + per : words;
    const uint64_t end = w1 * k < data_len ? w1 * k : data_len;
    runs[i] = {job, w0 * k, end - w0 * k, w0 * (k + pb), end - w0 * k + (w1 - w0) * pb, 0, false};
  }
}

bool overlap(const void* a, uint64_t alen, const void* b, uint64_t blen) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return alen != 0 && blen != 0 && x < y + blen && y < x + alen;
}

void encode_run(const uint8_t* data, const BchCode* code, uint8_t* out, Run& r) {
  r.failed = detail::bch_encode_buffer_cpu(data + r.data_off, r.data_len, code,
                                           out + r.enc_off) != r.enc_len;
}

void decode_run(const uint8_t* encoded, const BchCode* code, uint8_t* out, Run& r) {
  r.failed = detail::bch_decode_buffer_cpu(encoded + r.enc_off, r.enc_len, r.data_len, code,
                                           out + r.data_off, &r.corrected) != 0;
}

// Runs of one buffer on the stack: words_per_run cuts a buffer into at most
// RUNS_PER_THREAD runs per thread, and a job has at most the pool's limit.
constexpr size_t MAX_RUNS = size_t{parallel::POOL_MAX_THREADS} * RUNS_PER_THREAD;

// ---- Batches -------------------------------------------------------------

// A byte range one job reads or writes, for the overlap test.
struct Span {
  uintptr_t start, end;
  bool write;
};

int by_start(const void* a, const void* b) {
  auto x = static_cast<const Span*>(a)->start, y = static_cast<const Span*>(b)->start;
  return x < y ? -1 : x > y ? 1 : 0;
}

// True when some byte is written by one range and read or written by
// another (of the same job or another): the jobs could then not be run in
// pieces and in any order with the results of one run in array order.
bool spans_collide(Span* s, size_t n) {
  qsort(s, n, sizeof *s, by_start);
  uintptr_t any_end = 0, write_end = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i].start == s[i].end) continue;
    if (s[i].start < write_end || (s[i].write && s[i].start < any_end)) return true;
    if (s[i].end > any_end) any_end = s[i].end;
    if (s[i].write && s[i].end > write_end) write_end = s[i].end;
  }
  return false;
}

// The tests the processor path makes of a job before touching it; on
// success *need is the encoded size.
bool encode_job_valid(const BchEncodeJob& j, uint64_t* need) {
  if (!j.code || (!j.data && j.data_len != 0) || !j.out) return false;
  return bch_encoded_size_checked(j.data_len, j.code, need) == 0 && j.out_capacity >= *need;
}

bool decode_job_valid(const BchDecodeJob& j, uint64_t* need) {
  if (!j.code || !j.encoded || !j.out || j.out_capacity < j.data_len) return false;
  return bch_encoded_size_checked(j.data_len, j.code, need) == 0 && j.encoded_len == *need;
}

const uint8_t* job_input(const BchEncodeJob& j) { return j.data; }
const uint8_t* job_input(const BchDecodeJob& j) { return j.encoded; }
uint64_t input_len(const BchEncodeJob& j, uint64_t) { return j.data_len; }
uint64_t input_len(const BchDecodeJob&, uint64_t need) { return need; }
uint64_t output_len(const BchEncodeJob&, uint64_t need) { return need; }
uint64_t output_len(const BchDecodeJob& j, uint64_t) { return j.data_len; }

bool job_valid(const BchEncodeJob& j, uint64_t* need) { return encode_job_valid(j, need); }
bool job_valid(const BchDecodeJob& j, uint64_t* need) { return decode_job_valid(j, need); }

void do_run(const BchEncodeJob& j, Run& r) { encode_run(j.data, j.code, j.out, r); }
void do_run(const BchDecodeJob& j, Run& r) { decode_run(j.encoded, j.code, j.out, r); }

// The empty buffer, one parity-only codeword: done on the calling thread.
bool do_empty(BchEncodeJob& j, int64_t*) {
  return detail::bch_encode_buffer_cpu(j.data, 0, j.code, j.out) == bch_parity_bytes(j.code);
}
bool do_empty(BchDecodeJob& j, int64_t* corrected) {
  return detail::bch_decode_buffer_cpu(j.encoded, j.encoded_len, 0, j.code, j.out, corrected) == 0;
}

void finish(BchEncodeJob& j, uint64_t need, int64_t) {
  j.out_len = need;
}
void finish(BchDecodeJob& j, uint64_t, int64_t corrected) {
  j.out_len = j.data_len;
  j.corrected = detail::bch_corrected_count(corrected);
}

// Both batch entry points: survey and check every job, cut the valid ones
// into runs, run them all on the pool, then fill the records in array order.
// Returns 0 or 1 as the processor path would, or -2 (not done) when the
// batch cannot be run in pieces.
template <typename Job>
int run_batch(Job* jobs, int32_t count) {
  if (!jobs || count < 0) return -2;
  Clock clock;
  Tally tally;
  tally.offered = static_cast<uint64_t>(count);
  const int threads = parallel::pool_threads();
  MallocPtr<uint64_t> pers(static_cast<uint64_t*>(malloc(sizeof(uint64_t) * (count + 1u))));
  MallocPtr<Span> spans(static_cast<Span*>(malloc(sizeof(Span) * 2 * (count + 1u))));
  auto decline = [&] {
    tally.declined = tally.offered;
    record(tally, clock);
    return -2;
  };
  if (threads < 2 || !pers || !spans) return decline();
  size_t nspans = 0, nruns = 0;
  for (int32_t i = 0; i < count; ++i) {
    Job& j = jobs[i];
    pers.get()[i] = 0;
    uint64_t need = 0;
    if (!job_valid(j, &need)) continue;
    const uintptr_t in = reinterpret_cast<uintptr_t>(job_input(j));
    const uintptr_t out = reinterpret_cast<uintptr_t>(j.out);
    spans.get()[nspans++] = {in, in + input_len(j, need), false};
    spans.get()[nspans++] = {out, out + output_len(j, need), true};
    if (j.data_len == 0) continue;
    const uint64_t per = words_per_run(j.data_len, bch_data_bytes(j.code), threads);
    pers.get()[i] = per;
    nruns += runs_of(j.data_len, bch_data_bytes(j.code), per);
  }
  MallocPtr<Run> runs(static_cast<Run*>(malloc(sizeof(Run) * (nruns + 1))));
  if (!runs || spans_collide(spans.get(), nspans)) return decline();
  for (size_t i = 0, r = 0; i < static_cast<size_t>(count); ++i) {
    const uint64_t per = pers.get()[i];
    if (per == 0) continue;
    cut(static_cast<uint32_t>(i), jobs[i].data_len, jobs[i].code, per, runs.get() + r);
    r += runs_of(jobs[i].data_len, bch_data_bytes(jobs[i].code), per);
  }
  auto task = [&](size_t i) {
    Run& r = runs.get()[i];
    do_run(jobs[r.job], r);
  };
  parallel::pool_for(nruns, task);
  // Records in array order; a job's runs follow each other in the run list.
  bool any_failed = false;
  for (size_t i = 0, r = 0; i < static_cast<size_t>(count); ++i) {
    Job& j = jobs[i];
    j.out_len = 0;
    j.corrected = 0;
    j.status = 0;
    uint64_t need = 0;
    bool ok = job_valid(j, &need);
    int64_t corrected = 0;
    if (ok && j.data_len == 0) {
      ok = do_empty(j, &corrected);
    } else if (ok) {
      for (; r < nruns && runs.get()[r].job == i; ++r) {
        if (runs.get()[r].failed) {
          ok = false;
          ++tally.errors;
        }
        corrected += runs.get()[r].corrected;
      }
    }
    if (!ok) {
      j.status = -1;
      any_failed = true;
      continue;
    }
    finish(j, need, corrected);
    tally.bytes_in += input_len(j, need);
    tally.bytes_out += output_len(j, need);
    tally.corrected += static_cast<uint64_t>(corrected);
  }
  tally.done = tally.offered;
  record(tally, clock);
  return any_failed ? 1 : 0;
}

}  // namespace

int bch_backend_available() {
  return parallel::pool_threads() > 1 ? 1 : 0;
}

uint64_t bch_backend_encode(const uint8_t* data, uint64_t data_len, const BchCode* code,
                            uint8_t* out) {
  Clock clock;
  Tally tally;
  tally.offered = 1;
  tally.declined = 1;
  uint64_t need = 0;
  const int threads = parallel::pool_threads();
  if (!code || !data || !out || data_len == 0 || threads < 2 ||
      bch_encoded_size_checked(data_len, code, &need) != 0 || overlap(data, data_len, out, need)) {
    record(tally, clock);
    return 0;
  }
  const uint64_t per = words_per_run(data_len, bch_data_bytes(code), threads);
  const uint64_t n = runs_of(data_len, bch_data_bytes(code), per);
  Run runs[MAX_RUNS];
  cut(0, data_len, code, per, runs);
  auto task = [&](size_t i) { encode_run(data, code, out, runs[i]); };
  parallel::pool_for(n, task);
  for (uint64_t i = 0; i < n; ++i) {
    if (runs[i].failed) {
      record(tally, clock);
      return 0;
    }
  }
  tally.declined = 0;
  tally.done = 1;
  tally.bytes_in = data_len;
  tally.bytes_out = need;
  record(tally, clock);
  return need;
}

int bch_backend_decode(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                       const BchCode* code, uint8_t* out, int32_t* corrected) {
  Clock clock;
  Tally tally;
  tally.offered = 1;
  tally.declined = 1;
  uint64_t need = 0;
  const int threads = parallel::pool_threads();
  if (!code || !encoded || !out || data_len == 0 || threads < 2 ||
      bch_encoded_size_checked(data_len, code, &need) != 0 || encoded_len != need ||
      overlap(encoded, encoded_len, out, data_len)) {
    record(tally, clock);
    return -2;
  }
  const uint64_t per = words_per_run(data_len, bch_data_bytes(code), threads);
  const uint64_t n = runs_of(data_len, bch_data_bytes(code), per);
  Run runs[MAX_RUNS];
  cut(0, data_len, code, per, runs);
  auto task = [&](size_t i) { decode_run(encoded, code, out, runs[i]); };
  parallel::pool_for(n, task);
  int64_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (runs[i].failed) {
      // The processor path does the buffer again and reports the word.
      tally.errors = 1;
      record(tally, clock);
      return -1;
    }
    sum += runs[i].corrected;
  }
  if (corrected) *corrected = detail::bch_corrected_count(sum);
  tally.declined = 0;
  tally.done = 1;
  tally.bytes_in = encoded_len;
  tally.bytes_out = data_len;
  tally.corrected = static_cast<uint64_t>(sum);
  record(tally, clock);
  return 0;
}

int bch_set_backend_mode(uint32_t mode) {
  return backend_mode.set(mode);
}

int32_t bch_get_backend_mode() {
  return backend_mode.get();
}

int bch_backend_encode_batch(BchEncodeJob* jobs, int32_t count) {
  return run_batch(jobs, count);
}

int bch_backend_decode_batch(BchDecodeJob* jobs, int32_t count) {
  return run_batch(jobs, count);
}

int bch_backend_init() {
  return parallel::pool_threads() > 1 ? 0 : -1;
}

int bch_backend_select_device(int32_t index) {
  return index == 0 ? 0 : -1;
}

int bch_backend_shutdown() {
  parallel::pool_stop();
  return 0;
}

int32_t bch_backend_device_count() {
  return 1;
}

int bch_backend_device_name(int32_t index, char* buf, size_t size) {
  if (index != 0) {
    if (buf && size != 0) buf[0] = '\0';
    return -1;
  }
  if (buf && size != 0) snprintf(buf, size, "%s", "processor cores");
  return 0;
}

void bch_backend_get_stats(BchBackendStats* out) {
  if (!out) return;
  std::lock_guard<std::mutex> l(stats_lock);
  *out = stats;
}

void bch_parallel_set_threads(int threads) {
  parallel::pool_set_threads(threads);
}

void bch_parallel_set_run_bytes(uint64_t bytes) {
  min_run_bytes.store(bytes != 0 ? bytes : MIN_RUN_BYTES, std::memory_order_relaxed);
}

int bch_parallel_threads() {
  return parallel::pool_threads();
}

}  // namespace dunor
