/*
 * Hashing moves off the calling thread by two hand-overs, each a mutex with condition variables:
 * Hasher has one job slot and a busy flag, BlockPool a queue and a pending count per batch. Both
 * hash on the calling thread when no thread can be created. WindowDigester picks between them by
 * whether it was given a pool, and is driven by begin, then advance with growing offsets, then
 * finish or abandon before the next begin. ZeroDigests builds the same two forms for zeros without
 * a worker.
 */
#include "digests.h"

#include <algorithm>
#include <thread>

namespace dunor {

void absorb_zeros(Sha256Context* ctx, uint64_t count) {
  static const unsigned char ZEROS[64 << 10] = {};
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof ZEROS));
    sha256_update(ctx, ZEROS, n);
    count -= n;
  }
}

Hasher::~Hasher() {
  wait();
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  pthread_join(thread_, nullptr);
}

void Hasher::wait() {
  if (!started_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return !busy_; });
}

void Hasher::Job::run() const {
  if (hole) absorb_zeros(ctx, hole);
  if (size) sha256_update(ctx, data, static_cast<size_t>(size));
}

void Hasher::start(const Job& job) {
  // Below this, handing a job over costs more than doing it.
  constexpr uint64_t WORTH_A_THREAD = uint64_t{64} << 10;
  if (job.work() == 0) return;
  // Also ahead of a job run right here: it may continue the digest the worker is still filling,
  // and SHA-256 depends on the order of its bytes.
  wait();
  if (job.work() < WORTH_A_THREAD || !ensure_thread()) {
    job.run();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    busy_ = true;
  }
  wake_.notify_one();
}

bool Hasher::ensure_thread() {
  if (started_) return true;
  // One failed creation is remembered, so later jobs run on the caller without trying again.
  if (failed_) return false;
  if (pthread_create(&thread_, nullptr, serve, this) != 0) {
    failed_ = true;
    return false;
  }
  started_ = true;
  return true;
}

void* Hasher::serve(void* self) {
  Hasher& h = *static_cast<Hasher*>(self);
  std::unique_lock<std::mutex> lock(h.mutex_);
  for (;;) {
    h.wake_.wait(lock, [&h] { return h.busy_ || h.quit_; });
    // The busy flag decides, not the quit flag, so a job still in the slot is hashed before the
    // thread ends.
    if (!h.busy_) return nullptr;
    const Job job = h.job_;
    lock.unlock();
    job.run();
    lock.lock();
    h.busy_ = false;
    h.done_.notify_all();
  }
}

unsigned block_pool_workers() {
  // A few workers hash faster than a disk reads; more only compete with
  // the rest of the machine.
  constexpr unsigned MOST = 8;
  const unsigned cores = std::thread::hardware_concurrency();
  // The count is 0 when the system cannot tell, which becomes 1 here; 16 cores give 8.
  return std::clamp(cores, 1u, MOST);
}

BlockPool::BlockPool(unsigned workers) : wanted_(std::max(workers, 1u)) {}

BlockPool::~BlockPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  work_.notify_all();
  for (pthread_t t : threads_) pthread_join(t, nullptr);
}

bool BlockPool::ensure_threads() {
  // Read without the lock, so submit must be called from one thread. A creation that fails part
  // way leaves a smaller pool.
  if (tried_) return !threads_.empty();
  tried_ = true;
  for (unsigned i = 0; i < wanted_; ++i) {
    pthread_t t;
    if (pthread_create(&t, nullptr, serve, this) != 0) break;
    threads_.push_back(t);
  }
  return !threads_.empty();
}

void BlockPool::submit(Batch& batch, const unsigned char* data, size_t size, uint8_t* out) {
  if (!ensure_threads()) {
    sha256_digest(data, size, out);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({&batch, data, size, out});
    // Counted under the lock that queues the job, so no worker can lower the count before it was
    // raised.
    ++batch.pending;
  }
  work_.notify_one();
}

void BlockPool::wait(Batch& batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&batch] { return batch.pending == 0; });
}

void* BlockPool::serve(void* self) {
  BlockPool& p = *static_cast<BlockPool*>(self);
  std::unique_lock<std::mutex> lock(p.mutex_);
  for (;;) {
    p.work_.wait(lock, [&p] { return !p.queue_.empty() || p.quit_; });
    if (p.queue_.empty()) return nullptr;
    const Job job = p.queue_.front();
    p.queue_.pop_front();
    lock.unlock();
    sha256_digest(job.data, job.size, job.out);
    lock.lock();
    if (--job.batch->pending == 0) p.done_.notify_all();
  }
}

WindowDigester::WindowDigester(BlockPool* pool, uint64_t window_bytes)
    : pool_(pool), block_(record_block_bytes(window_bytes)) {}

WindowDigester::~WindowDigester() {
  abandon();
}

void WindowDigester::begin(const unsigned char* buf, uint64_t length) {
  buf_ = buf;
  length_ = length;
  done_ = 0;
  if (pool_) {
    // Sized once, as workers write through pointers into it: 10 bytes in blocks of 4 need 3
    // digests.
    blocks_.assign(static_cast<size_t>((length + block_ - 1) / block_), WindowDigest{});
  } else {
    sha256_init(&ctx_);
  }
}

void WindowDigester::advance(uint64_t upto) {
  if (!pool_) {
    hasher_.update(&ctx_, buf_ + done_, static_cast<size_t>(upto - done_));
    done_ = upto;
    return;
  }
  // Whole blocks only, and the last one once the window is whole.
  while (done_ < upto && (done_ + block_ <= upto || upto == length_)) {
    // With blocks of 4 and a length of 10, advance(6) hands out bytes 0 to 3; advance(10) then
    // hands out 4 to 7 and the last 2.
    const uint64_t n = std::min(block_, length_ - done_);
    pool_->submit(batch_, buf_ + done_, static_cast<size_t>(n), blocks_[done_ / block_].data());
    done_ += n;
  }
}

WindowDigest WindowDigester::finish() {
  advance(length_);
  WindowDigest out;
  if (!pool_) {
    hasher_.wait();
    sha256_final(&ctx_, out.data());
    return out;
  }
  pool_->wait(batch_);
  Sha256Context list;
  sha256_init(&list);
  // Listed in block order, whatever order the workers finished in.
  for (const WindowDigest& b : blocks_) sha256_update(&list, b.data(), b.size());
  sha256_final(&list, out.data());
  return out;
}

void WindowDigester::abandon() {
  if (pool_)
    pool_->wait(batch_);
  else
    hasher_.wait();
}

const WindowDigest& ZeroDigests::of(uint64_t length) {
  for (Known& k : known_) {
    if (k.set && k.length == length) return k.digest;
  }
  // Slots are reused in turn, so a third length overwrites the first, and with it the digest that
  // an earlier returned reference shows.
  Known& k = known_[next_++ % 2];
  k = {true, length, {}};
  if (!blocks_) {
    k.digest = zeros_digest(length);
    return k.digest;
  }
  // Every whole block of zeros has one digest: hashed once, listed as often
  // as the window holds such blocks.
  const uint64_t block = record_block_bytes(window_);
  const WindowDigest whole = zeros_digest(block);
  Sha256Context list;
  sha256_init(&list);
  for (uint64_t i = 0; i < length / block; ++i) sha256_update(&list, whole.data(), whole.size());
  if (length % block != 0) {
    const WindowDigest last = zeros_digest(length % block);
    sha256_update(&list, last.data(), last.size());
  }
  sha256_final(&list, k.digest.data());
  return k.digest;
}

WindowDigest ZeroDigests::zeros_digest(uint64_t count) {
  Sha256Context ctx;
  sha256_init(&ctx);
  absorb_zeros(&ctx, count);
  WindowDigest d;
  sha256_final(&ctx, d.data());
  return d;
}

}  // namespace dunor
