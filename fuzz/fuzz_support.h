// What the fuzz targets share: a reader that takes typed values off the
// front of the fuzzer's bytes, exact-size heap copies (so that a read one
// byte past a range is a sanitizer report, not a quiet read of the next
// field), a check that aborts with a message, and a private scratch
// directory for targets that must hand their bytes to code through files.
//
// Every target defines LLVMFuzzerTestOneInput and may define
// LLVMFuzzerInitialize. The same sources are linked with libFuzzer in the
// fuzz build and with a replay driver in the ordinary builds, which runs the
// committed corpora and regression inputs through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

// The entry points that libFuzzer, or the replay driver, calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

// Aborts with the failed condition and its place: libFuzzer keeps the input
// that led here, the replay driver fails its test.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace dunor::fuzz {

// Takes values off the front of the input. A value asked for when the input
// has run out reads as zero bytes, so every input is a complete case.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining() const { return size_ - pos_; }

  uint8_t u8() { return static_cast<uint8_t>(take_le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take_le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take_le(4)); }
  uint64_t u64() { return take_le(8); }

  // A value from lo to hi inclusive, from as few bytes as the range needs.
  uint64_t range(uint64_t lo, uint64_t hi) {
    const uint64_t span = hi - lo;
    if (span == 0) return lo;
    int bytes = 1;
    while (bytes < 8 && (span >> (8 * bytes)) != 0) ++bytes;
    const uint64_t v = take_le(bytes);
    return span == UINT64_MAX ? v : lo + v % (span + 1);
  }

  // The next n bytes, or fewer when the input ends first.
  std::span<const uint8_t> bytes(size_t n) {
    if (n > remaining()) n = remaining();
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }

  // A run of bytes whose length comes first (16 bits, capped at max).
  std::span<const uint8_t> sized_bytes(size_t max) { return bytes(u16() % (max + 1)); }

  std::span<const uint8_t> rest() { return bytes(remaining()); }

 private:
  uint64_t take_le(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t b = pos_ < size_ ? data_[pos_++] : 0;
      v |= b << (8 * i);
    }
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The writing side of FuzzInput, for making seeds: each call appends the
// bytes that the FuzzInput call of the same name reads back as that value.
class FuzzOutput {
 public:
  FuzzOutput& u8(uint8_t v) { return put_le(v, 1); }
  FuzzOutput& u16(uint16_t v) { return put_le(v, 2); }
  FuzzOutput& u32(uint32_t v) { return put_le(v, 4); }
  FuzzOutput& u64(uint64_t v) { return put_le(v, 8); }
  FuzzOutput& range(uint64_t lo, uint64_t hi, uint64_t value) {
    const uint64_t span = hi - lo;
    if (span == 0) return *this;
    int n = 1;
    while (n < 8 && (span >> (8 * n)) != 0) ++n;
    return put_le(value - lo, n);
  }
  FuzzOutput& bytes(std::span<const uint8_t> b) {
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    return *this;
  }
  FuzzOutput& text(const std::string& s) {
    out_ += s;
    return *this;
  }
  FuzzOutput& sized_bytes(const std::string& s) {
    u16(static_cast<uint16_t>(s.size()));
    return text(s);
  }
  const std::string& str() const { return out_; }

 private:
  FuzzOutput& put_le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  std::string out_;
};

// Copies src to dst; nothing at all for an empty range, whose pointer may
// be null.
inline void copy_bytes(void* dst, std::span<const uint8_t> src) {
  if (!src.empty()) std::memcpy(dst, src.data(), src.size());
}

// An exact-size heap copy of a byte range (one byte allocated for an empty
// one, which must not be read). Owns its block.
class HeapBytes {
 public:
  explicit HeapBytes(std::span<const uint8_t> src) : size_(src.size()) {
    data_ = static_cast<uint8_t*>(std::calloc(size_ ? size_ : 1, 1));
    if (!data_) std::abort();
    if (size_) std::memcpy(data_, src.data(), size_);
  }
  HeapBytes(const HeapBytes&) = delete;
  HeapBytes& operator=(const HeapBytes&) = delete;
  ~HeapBytes() { std::free(data_); }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {data_, size_}; }

 private:
  uint8_t* data_;
  size_t size_;
};

// A NUL-terminated heap copy of a byte range (bytes after an inner NUL are
// kept but unseen by string functions).
class HeapString {
 public:
  explicit HeapString(std::span<const uint8_t> src) {
    data_ = static_cast<char*>(std::malloc(src.size() + 1));
    if (!data_) std::abort();
    if (!src.empty()) std::memcpy(data_, src.data(), src.size());
    data_[src.size()] = '\0';
  }
  HeapString(const HeapString&) = delete;
  HeapString& operator=(const HeapString&) = delete;
  ~HeapString() { std::free(data_); }

  const char* c_str() const { return data_; }

 private:
  char* data_;
};

// A private directory made once per process (under $DUNOR_FUZZ_SCRATCH,
// else /dev/shm, else $TMPDIR or /tmp) and removed with everything in it
// when the process exits normally.
const std::string& scratch_dir();

// Collects what the code under test writes to standard error between
// construction and text(), through a file in the scratch directory; the
// real standard error is back in place after text().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text();

 private:
  int saved_ = -1;
  std::string path_;
};

// Writes bytes to path, replacing what was there. Aborts on failure: the
// target cannot test anything without its file.
void write_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace dunor::fuzz
