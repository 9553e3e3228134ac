// The read-only check: open without touching the access time where
// permitted, take the record and the status, digest the bytes a buffer at a
// time, take the status again, and give the verdict only when nothing about
// the file moved in between (size, modification and change time, so that a
// write or a new record during the check is seen).
#include "check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_state.h"
#include "kept_state.h"
#include "names.h"
#include "record.h"
#include "support/guard.h"
#include "support/sha256.h"
#include "support/support.h"

namespace dunor {
namespace {

// O_NONBLOCK: a FIFO put in the place of a regular file would otherwise
// block the open until a writer comes; it is refused after the fstat.
constexpr int CHECK_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// Where the file is: `name` relative to `dir_fd` (AT_FDCWD for a path
// from the command line), printed as `path` (already quoted).
struct Place {
  int dir_fd;
  const char* name;
  const char* path;
  int extra_flags;  // O_NOFOLLOW for a walk's entry
};

// Opens read-only with O_NOATIME, or without it where the kernel refuses it
// (EPERM: not the file's owner, no CAP_FOWNER).
int open_for_check(const Place& at) {
  int fd = ::openat(at.dir_fd, at.name, CHECK_OPEN_FLAGS | O_NOATIME | at.extra_flags);
  if (fd < 0 && errno == EPERM)
    fd = ::openat(at.dir_fd, at.name, CHECK_OPEN_FLAGS | at.extra_flags);
  return fd;
}

// Nothing that a write, a truncation or a new record moves has moved.
bool unchanged_during_check(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

// Digests the first `size` bytes of `fd` into `hex`, in pieces of at most
// CHECK_BUFFER_BYTES. Returns the count read (less than `size` when the
// file ended early), or -1 with errno from the failed read; -2 when the
// buffer cannot be had.
ssize_t digest_fd(int fd, size_t size, char hex[SHA256_HEX_SIZE]) {
  const size_t capacity = std::max<size_t>(1, std::min(size, CHECK_BUFFER_BYTES));
  MallocPtr<> buf(::malloc(capacity));
  if (!buf) return -2;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // advice only
  Sha256Context ctx;
  sha256_init(&ctx);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf.get(), std::min(capacity, size - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    sha256_update(&ctx, buf.get(), static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_final(&ctx, digest);
  sha256_render_hex(digest, hex);
  return static_cast<ssize_t>(got);
}

// Prints the verdict line or the silent-change report; returns the result.
int give_verdict(const char* path, const struct stat& st, const char* hex, RecordReadResult found,
                 const RefreshRecord& record) {
  const RefreshRecord* known = found == RECORD_FOUND ? &record : nullptr;
  switch (record_compare(known, st, hex)) {
    case RECORD_MATCHES:
      print_check_matches(path, st.st_size, hex, record);
      return 0;
    case RECORD_SILENT_CHANGE:
      report_silent_change(path, record, hex);
      return -1;
    case RECORD_MODIFIED:
      print_check_modified(path, st.st_size, hex, record);
      return 0;
    case RECORD_NONE:
      break;
  }
  print_check_no_record(path, st.st_size, hex);
  return 0;
}

int check(const Place& at, const struct stat* walk_seen, RecordNotes* notes) {
  const char* path = at.path;
  FdGuard fd(open_for_check(at));
  if (fd.get() < 0) {
    const int err = errno;
    fprintf(stderr, "%s: cannot open %s: %s\n", program_name, path, strerror(err));
    return -1;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    fprintf(stderr, "%s: cannot stat %s: %s\n", program_name, path, strerror(err));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "%s: skipping %s (not a regular file)\n", program_name, path);
    return -1;
  }
  if (walk_seen && (walk_seen->st_dev != st.st_dev || walk_seen->st_ino != st.st_ino)) {
    fprintf(stderr, "%s: %s is no longer the file the walk saw; not checked\n", program_name, path);
    return -1;
  }
  if (st.st_size < 0) {
    fprintf(stderr, "%s: %s has a negative size; refusing\n", program_name, path);
    return -1;
  }
  if (put_back_kept_state(fd.get(), path, RefreshHooks{}, st) != 0) return -1;
  RefreshRecord record{};
  const RecordReadResult found = record_read(fd.get(), &record);
  if (found == RECORD_READ_ERROR) {
    report_record_unreadable(path, errno);
    return -1;
  }
  if (found == RECORD_UNSUPPORTED) note_records_unsupported(path, notes);
  const size_t size = static_cast<size_t>(st.st_size);
  char hex[SHA256_HEX_SIZE];
  const ssize_t got = digest_fd(fd.get(), size, hex);
  if (got == -2) {
    fprintf(stderr, "%s: out of memory reading %s\n", program_name, path);
    return -1;
  }
  if (got < 0) {
    const int err = errno;
    fprintf(stderr, "%s: cannot read %s: %s\n", program_name, path, strerror(err));
    return -1;
  }
  struct stat after;
  if (::fstat(fd.get(), &after) != 0 || static_cast<size_t>(got) != size ||
      !unchanged_during_check(st, after)) {
    fprintf(stderr, "%s: %s changed while being checked; no verdict\n", program_name, path);
    return -1;
  }
  return give_verdict(path, st, hex, found, record);
}

}  // namespace

int check_file(const char* path, RecordNotes* notes) {
  const std::string shown = quote_name(path);
  return check({AT_FDCWD, path, shown.c_str(), 0}, nullptr, notes);
}

int check_walk_entry(int dir_fd, const char* name, const char* path, const struct stat& seen,
                     RecordNotes* notes) {
  return check({dir_fd, name, path, O_NOFOLLOW}, &seen, notes);
}

}  // namespace dunor
