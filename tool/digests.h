// The hashing workers of a refresh: a worker that takes one digest in
// sequence while the calling thread does the file calls (Hasher), a pool
// that hashes the blocks of windows at once (BlockPool), and the digest of
// a window taken as its bytes come into place (WindowDigester).
//
// A worker touches nothing but the bytes it hashes and the digest it
// fills, and those must stay as they are until its wait returns; every file
// call, message and count stays on the calling thread. Threads are started
// at the first job worth one; where none can be had (a process limit, no
// memory) the work is done on the calling thread with the same results.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "record.h"
#include "support/sha256.h"

namespace dunor {

// Absorbs `count` zero bytes into `ctx`: the content of a hole.
void absorb_zeros(Sha256Context* ctx, uint64_t count);

// One hashing worker: one job at a time, each absorbing bytes (or a hole's
// zeros) into a digest.
class Hasher {
 public:
  Hasher() = default;
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(Sha256Context* ctx, const unsigned char* data, size_t size) {
    start({ctx, 0, data, size});
  }
  // `count` zeros: a hole.
  void zeros(Sha256Context* ctx, uint64_t count) { start({ctx, count, nullptr, 0}); }
  void wait();

 private:
  struct Job {
    Sha256Context* ctx = nullptr;
    uint64_t hole = 0;  // zeros absorbed first
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    uint64_t work() const { return hole + size; }
    void run() const;
  };
  void start(const Job& job);
  bool ensure_thread();
  static void* serve(void* self);

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  Job job_;
  bool busy_ = false;
  bool quit_ = false;
  bool started_ = false;
  bool failed_ = false;
  pthread_t thread_{};
};

// Workers that hash blocks, each into a digest of its own; a batch is the
// blocks of one window, waited for together.
class BlockPool {
 public:
  struct Batch {
    size_t pending = 0;  // under the pool's lock
  };
  // At most `workers` threads (at least 1).
  explicit BlockPool(unsigned workers);
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // The SHA-256 of the `size` bytes at `data` into `out`, in `batch`.
  void submit(Batch& batch, const unsigned char* data, size_t size, uint8_t* out);
  // Until every block of `batch` is hashed.
  void wait(Batch& batch);

 private:
  struct Job {
    Batch* batch;
    const unsigned char* data;
    size_t size;
    uint8_t* out;
  };
  bool ensure_threads();
  static void* serve(void* self);

  unsigned wanted_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Job> queue_;
  std::vector<pthread_t> threads_;
  bool tried_ = false;
  bool quit_ = false;
};

// The workers a pool should have on this machine.
unsigned block_pool_workers();

// The digest of one window as its bytes come into place in its buffer, in
// order: for a file of one window (no pool) the plain SHA-256 of the
// window, on a Hasher of its own; else the record's form
// (record_window_digest_of), its blocks hashed by `pool` as soon as each is
// whole.
class WindowDigester {
 public:
  WindowDigester(BlockPool* pool, uint64_t window_bytes);
  WindowDigester(const WindowDigester&) = delete;
  WindowDigester& operator=(const WindowDigester&) = delete;
  ~WindowDigester();

  // A window of `length` bytes coming into `buf`.
  void begin(const unsigned char* buf, uint64_t length);
  // Bytes [0, upto) of the buffer are in place.
  void advance(uint64_t upto);
  // Every byte is in place: the window's digest.
  WindowDigest finish();
  // Waits for what was handed out, after a failed read.
  void abandon();

 private:
  BlockPool* pool_;
  uint64_t block_;
  const unsigned char* buf_ = nullptr;
  uint64_t length_ = 0;
  uint64_t done_ = 0;  // bytes handed out
  Hasher hasher_;
  Sha256Context ctx_;
  std::vector<WindowDigest> blocks_;
  BlockPool::Batch batch_;
};

// The digest of a window of `length` zero bytes (a window without data), in
// the form a WindowDigester with the same pool setting gives. Kept for the
// two lengths a file's windows have.
class ZeroDigests {
 public:
  ZeroDigests(bool blocks, uint64_t window_bytes) : blocks_(blocks), window_(window_bytes) {}
  const WindowDigest& of(uint64_t length);

 private:
  struct Known {
    bool set = false;
    uint64_t length = 0;
    WindowDigest digest{};
  };
  // The plain SHA-256 of `count` zero bytes.
  static WindowDigest zeros_digest(uint64_t count);

  bool blocks_;
  uint64_t window_;
  Known known_[2];
  unsigned next_ = 0;
};

}  // namespace dunor
