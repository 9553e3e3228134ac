// The read-only check: look at the file without opening it (look.h), open
// the regular file looked at without touching the access time where
// permitted, take the record, digest the bytes a buffer at a time, take the
// status again, and give the verdict only when nothing about the file
// moved since the look (size, modification and change time, so that a
// write or a new record during the check is seen).
#include "check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "file_state.h"
#include "kept_state.h"
#include "look.h"
#include "names.h"
#include "record.h"
#include "stop.h"
#include "support/guard.h"
#include "support/sha256.h"
#include "support/support.h"

namespace dunor {
namespace {

// Where the file is: `name` relative to `dir_fd` (AT_FDCWD for a path
// from the command line), printed as `path` (already quoted). The command
// line follows a symbolic link, a walk never does.
// `outcome` receives what the check found.
struct Place {
  int dir_fd;
  const char* name;
  const char* path;
  bool follow;
  FileOutcome* outcome;
};

// A diagnostic of the check, on standard error; the first is kept in the
// outcome as printed.
[[gnu::format(printf, 2, 3)]] void diagnose(const Place& at, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_keeping(stderr, at.outcome, format, args);
  va_end(args);
}

// O_NONBLOCK: a file that another process holds a lease on is not waited
// for (the open fails at once with EWOULDBLOCK).
constexpr int CHECK_OPEN_FLAGS = O_RDONLY | O_NONBLOCK;

// Opens the file looked at (`look`, its status `looked`) read-only with
// O_NOATIME, or without it where the kernel refuses it (EPERM: not the
// file's owner, no CAP_FOWNER).
int open_for_check(const Place& at, int look, const struct stat& looked) {
  int fd = open_looked(look, looked, at.dir_fd, at.name, at.follow, CHECK_OPEN_FLAGS | O_NOATIME);
  if (fd < 0 && errno == EPERM)
    fd = open_looked(look, looked, at.dir_fd, at.name, at.follow, CHECK_OPEN_FLAGS);
  return fd;
}

// An entry that is not, or no longer, a regular file: a walk skips it with
// its line (1), the command line refuses it (-1).
int skip_entry(const Place& at, EntryIs what) {
  if (at.follow) {
    diagnose(at, "%s: skipping %s (not a regular file)\n", program_name, at.path);
    return -1;
  }
  at.outcome->skipped = what == EntryIs::LINK ? EntryKind::SYMLINK : EntryKind::SPECIAL;
  return 1;
}

// The file looked at, opened; the name must still lead to it. Prints the
// diagnostic or the skip line and returns -1 or 1 as check() does; else
// returns 0 with the descriptor in `fd`.
int open_checked(const Place& at, FdGuard& look, const struct stat& looked, bool in_walk, int& fd) {
  fd = open_for_check(at, look.get(), looked);
  if (fd < 0 && errno != ESTALE) {
    const int err = errno;
    diagnose(at, "%s: cannot open %s: %s\n", program_name, at.path, strerror(err));
    return -1;
  }
  (void)look.close_now();
  const EntryIs named = judge_name(at.dir_fd, at.name, at.follow, looked);
  if (fd >= 0 && named == EntryIs::EXPECTED) return 0;
  if (fd >= 0) ::close(std::exchange(fd, -1));
  if (named == EntryIs::LINK || named == EntryIs::SPECIAL) return skip_entry(at, named);
  if (in_walk) {
    diagnose(at, "%s: %s is no longer the file the walk saw; not checked\n", program_name, at.path);
  } else {
    diagnose(at, "%s: %s changed while being checked; no verdict\n", program_name, at.path);
  }
  return -1;
}

// Nothing that a write, a truncation or a new record moves has moved.
bool unchanged_during_check(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

// Asks the disk for the `length` bytes at `offset` of `fd` ahead of their
// read (advice only: the kernel reads them in while the caller works).
void read_ahead(int fd, size_t offset, size_t length) {
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_WILLNEED);
}

// Digests the first `size` bytes of `fd` into `hex`, in pieces of at most
// CHECK_BUFFER_BYTES. Returns the count read (less than `size` when the
// file ended early), or -1 with errno from the failed read; -2 when the
// buffer cannot be had; -3 when a stop signal came (stop.h), looked for
// before every read. The next piece is asked of the disk (advice only)
// while one is hashed, so that the disk keeps reading.
// The digest of each window of a record, in the record's form, taken from
// the bytes of a read from the start as they go by.
class WindowTally {
 public:
  explicit WindowTally(uint64_t window) : window_(window), hasher_(window) {}
  void take(const uint8_t* data, size_t n) {
    while (n > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, window_ - in_window_));
      hasher_.update(data, k);
      data += k;
      n -= k;
      in_window_ += k;
      if (in_window_ == window_) end_window();
    }
  }
  // The digests of the windows read, the last one ended where the read did.
  const std::vector<WindowDigest>& finish() {
    if (in_window_ > 0) end_window();
    return digests_;
  }

 private:
  void end_window() {
    digests_.push_back(hasher_.finish());
    in_window_ = 0;
  }
  uint64_t window_;
  RecordWindowHasher hasher_;
  uint64_t in_window_ = 0;
  std::vector<WindowDigest> digests_;
};

// `tally` (null: none) takes in every byte read too.
ssize_t digest_fd(int fd, size_t size, char hex[SHA256_HEX_SIZE], WindowTally* tally = nullptr) {
  const size_t capacity = std::max<size_t>(1, std::min(size, CHECK_BUFFER_BYTES));
  MallocPtr<> buf(::malloc(capacity));
  if (!buf) return -2;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // advice only
  Sha256Context ctx;
  sha256_init(&ctx);
  size_t got = 0;
  while (got < size) {
    if (stop_signal()) return -3;
    const ssize_t n = ::read(fd, buf.get(), std::min(capacity, size - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got < size) read_ahead(fd, got, std::min(capacity, size - got));
    sha256_update(&ctx, buf.get(), static_cast<size_t>(n));
    if (tally) tally->take(static_cast<const uint8_t*>(buf.get()), static_cast<size_t>(n));
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_final(&ctx, digest);
  sha256_render_hex(digest, hex);
  return static_cast<ssize_t>(got);
}

// The digest of each window of `record` read anew from `fd`, compared with
// the record's: one line on standard error for each run of windows that
// differ, "  bytes A-B differ from the record" (first and last byte), from
// the digests `now` of a read of the file (fewer where it ended early). The
// ranges go into `outcome` too.
void report_differing_windows(const RefreshRecord& record, const std::vector<WindowDigest>& now,
                              FileOutcome& outcome) {
  const uint64_t size = static_cast<uint64_t>(record.size);
  const uint64_t window = record.window_bytes;
  bool open_range = false;
  unsigned long long first = 0, last = 0;
  auto flush = [&] {
    if (open_range) {
      fprintf(stderr, "  bytes %llu-%llu differ from the record\n", first, last);
      outcome.ranges.push_back({first, last});
    }
    open_range = false;
  };
  const size_t count = std::min(record.windows.size(), now.size());
  for (size_t i = 0; i < count; ++i) {
    const uint64_t start = i * window;
    if (now[i] == record.windows[i]) {
      flush();
      continue;
    }
    if (!open_range) first = start;
    open_range = true;
    last = start + std::min(window, size - start) - 1;
  }
  flush();
}

// Gives the verdict in `outcome`, for the reporter's line, or prints the
// silent-change report (with the ranges that differ where the record holds
// window digests) or the report of a damaged record (a value of `length`
// bytes that is not a record: the medium that holds the file may be
// failing); returns the result.
int give_verdict(const char* path, const struct stat& st, const char* hex, RecordReadResult found,
                 const RefreshRecord& record, size_t length,
                 const std::vector<WindowDigest>& windows, FileOutcome& outcome) {
  if (found == RECORD_UNPARSABLE) {
    report_record_damaged(path, length);
    outcome.size = static_cast<long long>(st.st_size);
    outcome.sha256 = hex;
    outcome.verdict = Verdict::FAILED;
    return -1;
  }
  const RefreshRecord* known = found == RECORD_FOUND ? &record : nullptr;
  outcome.size = static_cast<long long>(st.st_size);
  outcome.sha256 = hex;
  switch (record_compare(known, st, hex)) {
    case RECORD_MATCHES:
      outcome.verdict = Verdict::MATCHES;
      break;
    case RECORD_SILENT_CHANGE:
      report_silent_change(path, record, hex);
      outcome_silent_change(outcome, record.sha256, record.refreshed, hex);
      if (!record.windows.empty()) report_differing_windows(record, windows, outcome);
      return -1;
    case RECORD_MODIFIED:
      outcome.verdict = Verdict::MODIFIED;
      break;
    case RECORD_NONE:
      outcome.verdict = Verdict::NO_RECORD;
      return 0;
  }
  outcome.has_record_time = true;
  outcome.record_time = record.refreshed;
  return 0;
}

// Digests the first `size` bytes of the file open as `fd` (status `st`)
// into `hex`; the file must not move meanwhile. Prints the diagnostic and
// returns -1 otherwise.
int read_whole(const Place& at, int fd, const struct stat& st, size_t size,
               char hex[SHA256_HEX_SIZE], WindowTally* tally = nullptr) {
  const char* path = at.path;
  const ssize_t got = digest_fd(fd, size, hex, tally);
  if (got == -2) {
    diagnose(at, "%s: out of memory reading %s\n", program_name, path);
    return -1;
  }
  if (got == -3) {
    const char* abbrev = sigabbrev_np(stop_signal());
    diagnose(at, "%s: %s not checked: stopped by SIG%s\n", program_name, path,
             abbrev ? abbrev : "?");
    at.outcome->verdict = Verdict::STOPPED;
    return -1;
  }
  if (got < 0) {
    const int err = errno;
    diagnose(at, "%s: cannot read %s: %s\n", program_name, path, strerror(err));
    return -1;
  }
  struct stat after;
  if (::fstat(fd, &after) != 0 || static_cast<size_t>(got) != size ||
      !unchanged_during_check(st, after)) {
    diagnose(at, "%s: %s changed while being checked; no verdict\n", program_name, path);
    return -1;
  }
  return 0;
}

// The file read as `hex` contradicts its record: it is read once more, its
// cached pages dropped (advice; nothing is written), to tell a misread from
// a change. A second read that matches the record is the file (a note, and
// `hex` becomes the record's); one that reads as the first is the change,
// for the verdict, and its windows' digests (where the record holds them)
// go into `windows`, so that the report names the ranges that differ
// without a third read; one that reads otherwise means the medium is
// failing: the diagnostic, and -1.
int settle_contradiction(const Place& at, int fd, const struct stat& st, size_t size,
                         const RefreshRecord& record, char hex[SHA256_HEX_SIZE],
                         std::vector<WindowDigest>& windows) {
  const char* path = at.path;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    diagnose(at, "%s: cannot read %s: %s\n", program_name, path, strerror(errno));
    return -1;
  }
  char again[SHA256_HEX_SIZE];
  WindowTally tally(record.window_bytes ? record.window_bytes : 1);
  WindowTally* wanted = record.windows.empty() ? nullptr : &tally;
  if (read_whole(at, fd, st, size, again, wanted) != 0) return -1;
  if (strcmp(again, hex) == 0) {
    if (wanted) windows = tally.finish();
    return 0;
  }
  if (strcmp(again, record.sha256) == 0) {
    fprintf(stderr, "note: %s read differently once; read again, it matches its record\n", path);
    memcpy(hex, again, SHA256_HEX_SIZE);
    return 0;
  }
  diagnose(at, "%s: %s read differently each time (the disk may be failing); no verdict\n",
           program_name, path);
  at.outcome->verdict = Verdict::READ_UNSTABLE;
  return -1;
}

int check(const Place& at, const struct stat* walk_seen, RecordNotes* notes) {
  const char* path = at.path;
  FdGuard look(look_open(at.dir_fd, at.name, at.follow));
  if (look.get() < 0) {
    const int err = errno;
    diagnose(at, "%s: cannot open %s: %s\n", program_name, path, strerror(err));
    return -1;
  }
  struct stat st;
  if (::fstat(look.get(), &st) != 0) {
    const int err = errno;
    diagnose(at, "%s: cannot stat %s: %s\n", program_name, path, strerror(err));
    return -1;
  }
  const EntryIs what = judge_entry(st, walk_seen);
  if (what == EntryIs::LINK || what == EntryIs::SPECIAL) return skip_entry(at, what);
  if (what == EntryIs::OTHER) {
    diagnose(at, "%s: %s is no longer the file the walk saw; not checked\n", program_name, path);
    return -1;
  }
  if (st.st_size < 0) {
    diagnose(at, "%s: %s has a negative size; refusing\n", program_name, path);
    return -1;
  }
  at.outcome->size = st.st_size;
  int opened = -1;
  if (const int rc = open_checked(at, look, st, walk_seen != nullptr, opened); rc != 0) return rc;
  FdGuard fd(opened);
  RefreshHooks keeping;
  keeping.outcome = at.outcome;  // for its diagnostic
  if (put_back_kept_state(fd.get(), path, keeping, st) != 0) return -1;
  RefreshRecord record{};
  size_t length = 0;
  const RecordReadResult found = record_read(fd.get(), &record, &length);
  if (found == RECORD_READ_ERROR) {
    report_record_unreadable(path, errno);
    return -1;
  }
  if (found == RECORD_UNSUPPORTED) note_records_unsupported(path, notes);
  const size_t size = static_cast<size_t>(st.st_size);
  char hex[SHA256_HEX_SIZE];
  if (read_whole(at, fd.get(), st, size, hex) != 0) return -1;
  const bool contradicts =
      found == RECORD_FOUND && record_compare(&record, st, hex) == RECORD_SILENT_CHANGE;
  std::vector<WindowDigest> windows;
  if (contradicts && settle_contradiction(at, fd.get(), st, size, record, hex, windows) != 0)
    return -1;
  return give_verdict(path, st, hex, found, record, length, windows, *at.outcome);
}

// The check of the file at `path` (not quoted), its outcome handed to the
// run's reporter.
int check_and_report(int dir_fd, const char* name, const char* path, const struct stat* walk_seen,
                     RecordNotes* notes, const RefreshHooks& hooks) {
  FileOutcome own;
  FileOutcome* outcome = hooks.outcome ? hooks.outcome : &own;
  const std::string shown = quote_name(path);
  const int result =
      check({dir_fd, name, shown.c_str(), walk_seen == nullptr, outcome}, walk_seen, notes);
  report_outcome(hooks.reporter, hooks.progress, path, result, *outcome);
  return result;
}

}  // namespace

int check_file(const char* path, RecordNotes* notes, const RefreshHooks& hooks) {
  return check_and_report(AT_FDCWD, path, path, nullptr, notes, hooks);
}

int check_walk_entry(int dir_fd, const char* name, const char* path, const struct stat& seen,
                     RecordNotes* notes, const RefreshHooks& hooks) {
  return check_and_report(dir_fd, name, path, &seen, notes, hooks);
}

}  // namespace dunor
