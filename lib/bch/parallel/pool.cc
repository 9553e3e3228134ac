// The worker pool: one job at a time, tasks handed out by an atomic counter.
//
// A job lives on the caller's stack. The caller publishes it under the pool
// lock with a new generation number and wakes the workers; each worker that
// sees the new generation while the job is still published registers itself
// as a user, takes tasks until the counter runs past the end and leaves. The
// caller takes tasks too, then withdraws the job (no late worker can join
// after that) and waits until the last user has left; only then does the
// job's record go out of scope.
//
// Exit: the handler installed with the first threads stops and joins them,
// so a program that simply returns from main leaves no thread behind. If the
// process exits from inside a job (out_of_memory on a worker or in a task on
// the caller), joining could wait on the exiting thread itself; the handler
// then only closes the pool and lets the process end take the threads.
// Fork: the child has none of the parent's workers, so the pool forgets them
// there; the locks are held across fork so that the child's copies are in a
// known state.
#include "bch/parallel/pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace dunor::parallel {
namespace {

struct Job {
  TaskFn fn;
  void* ctx;
  size_t n;
  std::atomic<size_t> next{0};
  int users = 0;  // workers inside the job; under Pool::lock
};

struct Pool {
  std::mutex run_lock;           // one job (or start, stop) at a time
  std::mutex lock;               // guards the fields below
  std::condition_variable wake;  // to workers: a job was published, or stop
  std::condition_variable idle;  // to the caller: the last user left a job
  Job* job = nullptr;
  uint64_t generation = 0;
  bool stopping = false;
  bool closed = false;  // the exit handler ran: no more threads
  bool handlers = false;
  int wanted = 0;  // total threads; 0 = one per processor
  int workers = 0;
  pthread_t threads[POOL_MAX_THREADS];
};

// Never destroyed: a job from another object's destructor at exit must
// still find the pool (closed, so the job runs on the calling thread).
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

thread_local bool on_worker = false;
thread_local bool in_job = false;

void run_tasks(Job& j) {
  for (size_t i; (i = j.next.fetch_add(1, std::memory_order_relaxed)) < j.n;) j.fn(j.ctx, i);
}

void* worker_main(void* arg) {
  on_worker = true;
  Pool& p = pool();
  uint64_t seen = reinterpret_cast<uintptr_t>(arg);
  std::unique_lock<std::mutex> l(p.lock);
  for (;;) {
    p.wake.wait(l, [&] { return p.stopping || (p.job && p.generation != seen); });
    if (p.stopping) break;
    seen = p.generation;
    Job* j = p.job;
    ++j->users;
    l.unlock();
    run_tasks(*j);
    l.lock();
    if (--j->users == 0) p.idle.notify_all();
  }
  return nullptr;
}

int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Under run_lock, with no job running.
void stop_workers(Pool& p) {
  {
    std::lock_guard<std::mutex> l(p.lock);
    p.stopping = true;
  }
  p.wake.notify_all();
  for (int i = 0; i < p.workers; ++i) pthread_join(p.threads[i], nullptr);
  std::lock_guard<std::mutex> l(p.lock);
  p.workers = 0;
  p.stopping = false;
}

void at_exit() {
  Pool& p = pool();
  if (on_worker || in_job) {
    // This thread is part of a job: it cannot wait for the job to end.
    std::lock_guard<std::mutex> l(p.lock);
    p.closed = true;
    return;
  }
  std::lock_guard<std::mutex> run(p.run_lock);
  stop_workers(p);
  p.closed = true;
}

void before_fork() {
  pool().run_lock.lock();
  pool().lock.lock();
}

void after_fork_parent() {
  pool().lock.unlock();
  pool().run_lock.unlock();
}

void after_fork_child() {
  Pool& p = pool();
  p.workers = 0;
  p.job = nullptr;
  p.stopping = false;
  // Workers of the parent may have been waiting on these; the child's
  // copies must not remember waiters that do not exist here.
  new (&p.wake) std::condition_variable;
  new (&p.idle) std::condition_variable;
  p.lock.unlock();
  p.run_lock.unlock();
}

// Under run_lock: starts the workers if none are running.
void ensure_started(Pool& p) {
  if (p.workers > 0 || p.closed) return;
  if (!p.handlers) {
    if (atexit(at_exit) != 0 ||
        pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0)
      return;
    p.handlers = true;
  }
  int total = p.wanted > 0 ? p.wanted : processors();
  if (total > POOL_MAX_THREADS) total = POOL_MAX_THREADS;
  // Workers take no signals: they stay with the program's own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  void* gen = reinterpret_cast<void*>(static_cast<uintptr_t>(p.generation));
  while (p.workers < total - 1 &&
         pthread_create(&p.threads[p.workers], nullptr, worker_main, gen) == 0)
    ++p.workers;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int pool_threads() {
  Pool& p = pool();
  std::lock_guard<std::mutex> run(p.run_lock);
  ensure_started(p);
  return p.workers + 1;
}

void pool_run(size_t n, TaskFn fn, void* ctx) {
  Pool& p = pool();
  std::lock_guard<std::mutex> run(p.run_lock);
  in_job = true;
  ensure_started(p);
  Job j;
  j.fn = fn;
  j.ctx = ctx;
  j.n = n;
  const bool shared = p.workers > 0 && n > 1;
  if (shared) {
    {
      std::lock_guard<std::mutex> l(p.lock);
      p.job = &j;
      ++p.generation;
    }
    p.wake.notify_all();
  }
  run_tasks(j);
  if (shared) {
    std::unique_lock<std::mutex> l(p.lock);
    p.job = nullptr;
    p.idle.wait(l, [&] { return j.users == 0; });
  }
  in_job = false;
}

void pool_stop() {
  Pool& p = pool();
  std::lock_guard<std::mutex> run(p.run_lock);
  stop_workers(p);
}

void pool_set_threads(int n) {
  Pool& p = pool();
  std::lock_guard<std::mutex> run(p.run_lock);
  stop_workers(p);
  p.wanted = n > 0 ? n : 0;
}

}  // namespace dunor::parallel
