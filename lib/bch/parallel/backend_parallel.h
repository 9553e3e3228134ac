// The parallel back end: the processor's own cores as the accelerator.
//
// Linked in place of the null back end (it defines the same entry points of
// bch/backend.h), it takes buffer and batch jobs and splits them by codeword
// over a pool of worker threads. Every piece is a run of whole codewords,
// which the processor path encodes or decodes on its own: the framing puts
// codeword i at byte i * (k + pb) and its data at byte i * k, so the pieces
// write disjoint parts of the output and their results are exactly those of
// the whole buffer done in one run, corrected counts summed in codeword
// order.
//
// What it declines (the drivers then do the job on the processor path, from
// the start): jobs while no worker thread can be had, inputs the processor
// path rejects (bad lengths, null pointers), buffers whose output overlaps
// their input or another job's buffers (done in pieces, they would not give
// the bytes of one run in order), and a single buffer any of whose
// codewords cannot be decoded or encoded (the processor path then reports
// it). A batch is always done whole once its records can be surveyed: a
// failing job is marked in its record as the processor path marks it.
//
// Device queries: one device, index 0, the processor's cores. The pool
// starts on the first job (or bch_backend_init) and stops at exit or on
// bch_backend_shutdown; the next job starts it again.
#pragma once

#include <cstdint>

namespace dunor {

// Threads jobs run on from now on, the calling thread included; 0 (the
// start value) takes one per processor the process may run on. Stops the
// running workers; the next job starts the new number. With 1 the back end
// has no worker and declines every job. For tests and benchmarks.
void bch_parallel_set_threads(int threads);

// Least data bytes of one piece (whole codewords, so a piece may be larger);
// 0 restores the default of 256 KiB. Small pieces cost set-up time and
// serve tests that want every job cut up.
void bch_parallel_set_run_bytes(uint64_t bytes);

// Threads the next job runs on (starting the workers when none run): 1
// when none could be started.
int bch_parallel_threads();

}  // namespace dunor
