// Small RAII guards for the C resources the library and the tool hold, so
// that every early return releases what it took.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <utility>

namespace dunor {

// Owns a malloc'd block; frees it on scope exit unless released.
template <typename T = unsigned char>
class MallocPtr {
 public:
  MallocPtr() = default;
  explicit MallocPtr(T* p) : p_(p) {}
  explicit MallocPtr(void* p) : p_(static_cast<T*>(p)) {}
  MallocPtr(const MallocPtr&) = delete;
  MallocPtr& operator=(const MallocPtr&) = delete;
  MallocPtr(MallocPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  MallocPtr& operator=(MallocPtr&& o) noexcept {
    if (this != &o) {
      free(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~MallocPtr() { free(p_); }

  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    free(p_);
    p_ = p;
  }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator[](size_t i) const { return p_[i]; }

 private:
  T* p_ = nullptr;
};

// Owns a file descriptor; closes it on scope exit unless released. close()
// results that matter are checked by calling close_now() explicitly.
class FdGuard {
 public:
  FdGuard() = default;
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and returns close()'s result; the guard then holds nothing.
  int close_now() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// Owns a stdio stream; fclose on scope exit unless released.
class FileGuard {
 public:
  FileGuard() = default;
  explicit FileGuard(FILE* f) : f_(f) {}
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard() {
    if (f_) fclose(f_);
  }
  FILE* get() const { return f_; }
  FILE* release() { return std::exchange(f_, nullptr); }
  explicit operator bool() const { return f_ != nullptr; }

 private:
  FILE* f_ = nullptr;
};

}  // namespace dunor
