// A small pool of worker threads for the parallel back end.
//
// One job runs at a time: pool_run (n, fn, ctx) hands out the task indices
// 0 .. n-1 from a shared counter to the workers and to the calling thread,
// which takes part and returns once every task has finished. Because the
// caller keeps taking tasks until none is left, a job never waits on a
// worker that is slow to wake, and a pool whose workers are gone (after
// fork) still finishes every job on the calling thread.
//
// The workers are started on first use and stopped by pool_stop, or at exit
// by a handler the pool installs when it first starts threads; a job after
// that handler ran is refused. Threads are created with pthread_create, so
// a process that may not start threads gets a pool without workers (and the
// back end declines its jobs) rather than an exception.
#pragma once

#include <cstddef>

namespace dunor::parallel {

// Most threads a job runs on, the calling thread included; pool_threads
// never answers more.
inline constexpr int POOL_MAX_THREADS = 256;

// fn (ctx, i) is called once for every task index i; tasks must not depend
// on each other's order.
using TaskFn = void (*)(void* ctx, size_t index);

// Threads a job runs on: the workers plus the calling thread. Starts the
// workers when none are running. 1 means no worker could be started (or the
// pool was closed at exit).
int pool_threads();

// Runs tasks 0 .. n-1 of fn on the pool and the calling thread; returns when
// all are done. Calls from several threads are run one job after another.
void pool_run(size_t n, TaskFn fn, void* ctx);

// Runs f (i) for i in 0 .. n-1, as pool_run.
template <typename F>
void pool_for(size_t n, F& f) {
  pool_run(
      n, [](void* c, size_t i) { (*static_cast<F*>(c))(i); }, &f);
}

// Stops and joins the workers; the next job starts them again.
void pool_stop();

// Total thread count for jobs from now on (workers + caller); 0 takes one
// per processor the process may run on. Stops the running workers.
void pool_set_threads(int n);

}  // namespace dunor::parallel
