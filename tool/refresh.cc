// The single-file refresh: open once, lease, then window by window read the
// data, take it into the digest, rewrite it in place once per pass and put
// back what the writes took, each pass synced and its pages dropped; then
// read the whole file back on the same descriptor and compare digests.
//
// The steps and their messages follow the tool's documented contract one by
// one; each message is printed where its step fails. A Session owns the
// descriptor and everything the refresh must undo on its way out, whatever
// the way: it puts back the privileges the writes stripped and the times
// the reads and writes moved, then releases the lease and closes. Nothing is
// put back on a file that another process is seen to have changed: its
// times and bits are then that process's trace.
//
// Only the file's data runs are read and written (SEEK_DATA and SEEK_HOLE);
// holes enter the digests as zeros.
//
// Each read and write moves at most a piece (refresh_piece_bytes) per call,
// and before every piece the refresh asks whether it may go on: no stop
// signal received, the lease still held, and, before a write, the file
// still of the size read. Hashing, the refresh's main cost on a fast disk,
// runs on one worker thread for the whole refresh while the calling thread
// does the file calls: a window's digest while its passes write and sync,
// the verification digest a piece behind the read, which holds two pieces.
// The worker touches nothing but the bytes it hashes and the digest it
// fills; every file call, message and count stays on the calling thread.
#include "refresh.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "digests.h"
#include "file_state.h"
#include "kept_state.h"
#include "lease_break.h"
#include "look.h"
#include "names.h"
#include "privileges.h"
#include "record.h"
#include "stop.h"
#include "support/guard.h"
#include "support/sha256.h"
#include "support/support.h"

namespace dunor {

size_t refresh_piece_bytes = REFRESH_PIECE_BYTES;
size_t refresh_window_bytes = REFRESH_WINDOW_BYTES;

namespace {

// How the file is named: `name` relative to `dir_fd` (AT_FDCWD for the
// command line), printed as `path` (quoted for the terminal). The command
// line follows a symbolic link, a walk never does (`follow` tells the two
// apart). `hooks` are the run's progress line and rate cap. A walk that
// tries a file again later (`retry_later`) says itself what became of a
// file that another process opened without changing it.
struct Target {
  int dir_fd;
  const char* name;
  const char* path;
  bool follow;
  const RefreshHooks& hooks;
  bool retry_later = false;
};

// Every line a refresh prints goes through here, so that a progress line
// on the terminal is erased first; the first diagnostic is kept in the
// file's outcome as printed.
[[gnu::format(printf, 3, 4)]] void print_line(const RefreshHooks& hooks, FILE* to,
                                              const char* format, ...) {
  hooks_before_line(hooks);
  va_list args;
  va_start(args, format);
  print_keeping(to, hooks.outcome, format, args);
  va_end(args);
}

// The outcome of the file in hand, given verdict `verdict`.
FileOutcome& outcome_with(const RefreshHooks& hooks, Verdict verdict) {
  hooks.outcome->verdict = verdict;
  return *hooks.outcome;
}

// How much one read or write asks for: a piece, or less under a rate cap.
size_t call_bytes(const RefreshHooks& hooks, size_t wanted) {
  return hooks.limiter ? hooks.limiter->call_bytes(wanted) : wanted;
}

int target_stat(const Target& t, struct stat* st) {
  return ::fstatat(t.dir_fd, t.name, st, t.follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

// The file looked at (`look`, its status `looked`), opened with `flags`.
int target_open(const Target& t, int look, const struct stat& looked, int flags) {
  return open_looked(look, looked, t.dir_fd, t.name, t.follow, flags);
}

void report_modified(const Target& t) {
  print_line(t.hooks, stderr, "%s: %s was modified by another process; refusing to overwrite it\n",
             program_name, t.path);
}

// An entry that is not, or no longer, a regular file (`what`). A walk skips
// it as it skips such entries itself, with its line (1: counted skipped);
// the command line, which named a regular file, refuses it (-1).
int skip_entry(const Target& t, EntryIs what) {
  if (t.follow) {
    print_line(t.hooks, stderr, "%s: skipping %s (not a regular file)\n", program_name, t.path);
    return -1;
  }
  t.hooks.outcome->skipped = what == EntryIs::LINK ? EntryKind::SYMLINK : EntryKind::SPECIAL;
  return 1;
}

void report_stopped(const Target& t, int signo) {
  const char* abbrev = sigabbrev_np(signo);
  print_line(t.hooks, stderr, "%s: %s not refreshed: stopped by SIG%s\n", program_name, t.path,
             abbrev ? abbrev : "?");
  outcome_with(t.hooks, Verdict::STOPPED);
}

constexpr const char* CAPABILITY_XATTR = "security.capability";
constexpr mode_t ID_BITS = S_ISUID | S_ISGID;

// The descriptor of one refresh and what must be undone when it ends.
class Session {
 public:
  Session(const Target& target, const struct stat& original)
      : target_(target), original_(original) {}
  ~Session() { (void)finish(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Target& target() const { return target_; }
  const char* path() const { return target_.path; }
  const RefreshHooks& hooks() const { return target_.hooks; }
  int fd() const { return fd_; }
  const struct stat& original() const { return original_; }

  // Opens the file looked at through `look` (of the status original())
  // read and write, without touching its access time where the process
  // may (the owner, CAP_FOWNER), so that no read moves it, and closes the
  // look. The name must then still lead to
  // the file: an entry put in its place is skipped as skip_entry says,
  // another file refused as modified. Returns 0, 1 when skipped (its line
  // printed), -1 after the diagnostic. Nothing is read either way.
  int open(FdGuard& look) {
    fd_ = target_open(target_, look.get(), original_, O_RDWR | O_NOATIME);
    if (fd_ < 0 && errno == EPERM) fd_ = target_open(target_, look.get(), original_, O_RDWR);
    if (fd_ < 0 && errno != ESTALE) {
      report_open_failure(look.get(), errno);
      return -1;
    }
    (void)look.close_now();  // before the lease, which an open look may stand in the way of
    const EntryIs named = judge_name(target_.dir_fd, target_.name, target_.follow, original_);
    if (fd_ >= 0 && named == EntryIs::EXPECTED) return 0;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (named == EntryIs::LINK || named == EntryIs::SPECIAL) return skip_entry(target_, named);
    report_modified(target_);
    return -1;
  }

  // The open for reading and writing failed with `write_errno`: a
  // read-only open tells which of the two messages is the true one.
  void report_open_failure(int look, int write_errno) {
    FdGuard probe(target_open(target_, look, original_, O_RDONLY | O_NONBLOCK));
    if (probe.get() < 0) {
      print_line(hooks(), stderr, "%s: cannot open %s: %s\n", program_name, path(),
                 strerror(errno));
    } else {
      print_line(hooks(), stderr, "%s: cannot open %s for writing: %s\n", program_name, path(),
                 strerror(write_errno));
    }
  }

  // Takes the write lease. A file open elsewhere is refused. So is a file
  // that cannot be leased (a file system that grants none, a file the
  // caller may write but does not own): without a lease another process's
  // write that lands during a pass would be overwritten unseen. The run may
  // say to go on without one: then a note, once per file system while
  // `memory` lasts, and the refresh relies on its checks alone. Either way
  // nothing has been read or written yet.
  int lease(RefreshMemory& memory) {
    if (::fcntl(fd(), F_SETLEASE, F_WRLCK) == 0) {
      leased_ = true;
      return 0;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      print_line(hooks(), stderr, "%s: %s is open in another process; not refreshed\n",
                 program_name, path());
      return -1;
    }
    if (!hooks().without_lease) {
      print_line(hooks(), stderr,
                 "%s: no write lease on %s (%s); not refreshed, since another process's write "
                 "during a pass would be lost: run as the file's owner or with CAP_LEASE, or "
                 "give --without-lease\n",
                 program_name, path(), strerror(err));
      return -1;
    }
    auto& noted = memory.unleased_devices;
    if (std::find(noted.begin(), noted.end(), original_.st_dev) == noted.end()) {
      noted.push_back(original_.st_dev);
      // A note, as the tool's other notes, carries no program name.
      print_line(hooks(), stderr,
                 "note: no write lease on %s (%s); other processes are not kept out while it is "
                 "rewritten, only detected\n",
                 path(), strerror(err));
    }
    return 0;
  }

  // Puts back what an interrupted refresh of the file kept, before anything
  // else looks at it; `st` (the status the refresh took) and the original
  // status follow. Returns 0, or -1 after its diagnostic.
  int put_back_kept(struct stat& st) {
    if (put_back_kept_state(fd(), path(), hooks(), st) != 0) return -1;
    original_ = st;
    return 0;
  }

  // Saves what a write would strip. Refuses a file whose set-user-ID or
  // set-group-ID bit or capabilities this process could not put back.
  int save_privileges() {
    std::string lost;
    const ssize_t n = ::fgetxattr(fd(), CAPABILITY_XATTR, nullptr, 0);
    if (n > 0) {
      caps_.resize(static_cast<size_t>(n));
      const ssize_t got = ::fgetxattr(fd(), CAPABILITY_XATTR, caps_.data(), caps_.size());
      caps_.resize(got > 0 ? static_cast<size_t>(got) : 0);
      if (!caps_.empty() && !has_capability(CAP_SETFCAP)) lost = "file capabilities";
    }
    const mode_t ids = original_.st_mode & ID_BITS;
    if (ids && !has_capability(CAP_FSETID)) {
      // Without CAP_FSETID a write clears the bits, and only the owner (or
      // CAP_FOWNER) may set them again; set-group-ID only for a member of
      // the file's group.
      const bool owner = geteuid() == original_.st_uid || has_capability(CAP_FOWNER);
      const bool uid_kept = !(ids & S_ISUID) || owner;
      const bool gid_kept = !(ids & S_ISGID) || (owner && in_group(original_.st_gid));
      const char* bits = !uid_kept && !gid_kept ? "set-user-ID and set-group-ID bits"
                         : !uid_kept            ? "set-user-ID bit"
                         : !gid_kept            ? "set-group-ID bit"
                                                : nullptr;
      if (bits) lost = lost.empty() ? bits : lost + " and its " + bits;
    }
    if (!lost.empty()) {
      print_line(hooks(), stderr,
                 "%s: %s would lose its %s, which this process cannot put back; not "
                 "refreshed\n",
                 program_name, path(), lost.c_str());
      return -1;
    }
    return 0;
  }

  // Puts back what the writes since the last call stripped. Returns 0, or
  // -1 after its diagnostic.
  int restore_privileges() {
    if (!stripped_) return 0;
    stripped_ = false;
    (void)keeper_.before_change(fd());
    struct stat now;
    if ((original_.st_mode & ID_BITS) && ::fstat(fd(), &now) == 0 &&
        (now.st_mode & 07777) != (original_.st_mode & 07777) &&
        ::fchmod(fd(), original_.st_mode & 07777) != 0) {
      print_line(hooks(), stderr, "%s: cannot put back the mode of %s: %s\n", program_name, path(),
                 strerror(errno));
      return -1;
    }
    if (!caps_.empty() && ::fsetxattr(fd(), CAPABILITY_XATTR, caps_.data(), caps_.size(), 0) != 0) {
      print_line(hooks(), stderr, "%s: cannot put back the file capabilities of %s: %s\n",
                 program_name, path(), strerror(errno));
      return -1;
    }
    return 0;
  }

  // Puts the access time back, and the modification time once the file has
  // been written. Best effort: a file the caller does not own refuses.
  void restore_times() {
    if ((!read_ && !wrote_) || times_back_) return;
    (void)keeper_.before_change(fd());
    const struct timespec times[2] = {original_.st_atim,
                                      wrote_ ? original_.st_mtim : timespec{0, UTIME_OMIT}};
    (void)::futimens(fd(), times);
    times_back_ = true;
  }

  // The file's size is not the size read: only another process changes it.
  void report_size_changed() {
    mark_foreign();
    print_line(hooks(), stderr, "%s: %s changed size during refresh; refusing\n", program_name,
               path());
  }

  void mark_read() {
    read_ = true;
    times_back_ = false;
  }
  // Before each write: what the write takes from the file is kept first,
  // so that a kill in the middle loses nothing. Returns 0, or -1 after its
  // diagnostic.
  int mark_written() {
    if (keeper_.before_write(fd(), original_, caps_) != 0) {
      print_line(hooks(), stderr,
                 "%s: cannot keep what a rewrite takes from %s: %s; not refreshed\n", program_name,
                 path(), strerror(errno));
      return -1;
    }
    wrote_ = stripped_ = true;
    times_back_ = false;
    return 0;
  }
  // Another process changed the file: its times and bits are its own now.
  void mark_foreign() { foreign_ = true; }

  // The lease broke (`lease`: what F_GETLEASE gives now): another process
  // opened the file or tried to, and waits until the refresh lets go. One
  // that waits to write will change the file; a reader, or a writer whose
  // open did not wait, changes nothing: the file is as the refresh read or
  // left it, and is not refreshed. Where the lease is gone (its break time
  // passed), the file's status says which.
  void report_lease_broken(int lease) {
    const LeaseBreak why = lease_break_of(lease, original_);
    if (why == LeaseBreak::WRITER) {
      report_modified(target_);
      return;
    }
    if (why == LeaseBreak::GONE && !unchanged()) {
      mark_foreign();
      report_modified(target_);
      return;
    }
    opened_elsewhere_ = true;
    if (!target_.retry_later)
      print_line(hooks(), stderr, OPENED_ELSEWHERE_LINE, program_name, path());
  }

  // Whether the file is still as the refresh read or left it: of the size
  // read, and of its modification time unless a write of the refresh's
  // moved that since the times were last put back (then nobody can tell).
  bool unchanged() const {
    struct stat now;
    if (::fstat(fd_, &now) != 0 || !same_inode(now, original_) || now.st_size != original_.st_size)
      return false;
    return !(wrote_ && !times_back_) && same_time(now.st_mtim, original_.st_mtim);
  }

  // Whether the refresh may start its next piece: no stop signal, and the
  // lease still held. Prints the refusal and returns -1 otherwise.
  int may_go_on() {
    if (const int signo = stop_signal()) {
      report_stopped(target_, signo);
      return -1;
    }
    if (leased_) {
      const int lease = ::fcntl(fd(), F_GETLEASE);
      if (lease != F_WRLCK) {
        report_lease_broken(lease);
        return -1;
      }
    }
    return 0;
  }

  // Whether the refresh stopped because another process opened the file
  // and changed nothing of it.
  bool opened_elsewhere() const { return opened_elsewhere_; }

  // Undoes what the refresh left, releases the lease and closes. Returns
  // close()'s result (0 when nothing was open).
  int finish() {
    if (fd_ < 0) return 0;
    // The kept state goes once everything is back, or once the file is
    // another process's; what could not be put back stays kept.
    bool back = true;
    if (!foreign_) {
      back = restore_privileges() == 0;
      restore_times();
    }
    if (back) keeper_.drop(fd());
    if (leased_) (void)::fcntl(fd(), F_SETLEASE, F_UNLCK);
    leased_ = false;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  Target target_;
  struct stat original_;
  int fd_ = -1;
  std::vector<char> caps_;  // security.capability as it was; empty: none
  StateKeeper keeper_;      // what a kill must not lose, kept before the first write
  bool leased_ = false;
  bool read_ = false;        // a read touched the file
  bool wrote_ = false;       // a write touched the file
  bool stripped_ = false;    // written since the privileges were last put back
  bool times_back_ = false;  // the times put back since the last read or write
  bool foreign_ = false;
  bool opened_elsewhere_ = false;  // stopped by another process's open that changed nothing
};

// A run of the file's data, [start, end); what lies between two runs is a
// hole, which reads as zeros and is neither read nor written.
struct Span {
  uint64_t start;
  uint64_t end;
};

// What the search for data found at an offset.
enum class Found { DATA, NONE, FAILED };

// lseek with SEEK_DATA or SEEK_HOLE from `from`, retried when interrupted.
// A file system that cannot tell (EINVAL, EOPNOTSUPP) holds data
// everywhere: the answer is then `from` for data and `limit` for a hole.
// ENXIO, no data beyond `from`, gives NONE.
Found seek_extent(int fd, uint64_t from, int whence, uint64_t limit, uint64_t& at) {
  for (;;) {
    const off_t got = ::lseek(fd, static_cast<off_t>(from), whence);
    if (got >= 0) {
      at = std::min(static_cast<uint64_t>(got), limit);
      return Found::DATA;
    }
    if (errno == EINTR) continue;
    if (errno == ENXIO) return Found::NONE;
    if (errno == EINVAL || errno == EOPNOTSUPP) {
      at = whence == SEEK_DATA ? from : limit;
      return Found::DATA;
    }
    return Found::FAILED;
  }
}

// A hole's share of the progress line: bytes a refresh accounts for without
// moving them (no rate cap applies to them).
void holes_passed(const Session& s, uint64_t bytes) {
  if (s.hooks().progress && bytes) s.hooks().progress->add_bytes(bytes);
}

// Tells the progress line what the refresh turns to, on which window.
void show_phase(const Session& s, ProgressPhase phase, uint64_t window, uint64_t windows,
                int pass = 0) {
  if (s.hooks().progress) s.hooks().progress->window_phase(phase, window, windows, pass);
}

uint64_t run_bytes(const std::vector<Span>& runs) {
  uint64_t bytes = 0;
  for (const Span& run : runs) bytes += run.end - run.start;
  return bytes;
}

// Reads [start, end) of the file into `into`, a piece per call, each read
// placed at its offset, retrying interrupted calls, asking the session
// before every piece; `arrived(at, n)` is told of every piece that came.
// Returns the bytes read (fewer at the file's end); -1 with errno from a
// failed read; -2 when the session said no (its message printed).
template <typename Land, typename Arrived>
int64_t read_run(Session& s, uint64_t start, uint64_t end, Land land, Arrived arrived) {
  const size_t piece = refresh_piece_bytes;
  uint64_t got = 0;
  while (start + got < end) {
    if (s.may_go_on() != 0) return -2;
    unsigned char* at = land(got);
    s.mark_read();
    const size_t ask =
        call_bytes(s.hooks(), static_cast<size_t>(std::min<uint64_t>(piece, end - start - got)));
    const ssize_t n = ::pread(s.fd(), at, ask, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    hooks_moved(s.hooks(), static_cast<uint64_t>(n));
    arrived(at, static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(got);
}

void report_short_read(Session& s, uint64_t got) {
  s.mark_foreign();
  print_line(s.hooks(), stderr,
             "%s: %s changed size while reading (%zu of %lld bytes); refusing to refresh a "
             "moving target\n",
             program_name, s.path(), static_cast<size_t>(got),
             static_cast<long long>(s.original().st_size));
}

// No data beyond `from`: the rest of the file must be a hole, not a file
// that ended early. Prints the short-read refusal and returns -1 when it
// ended early.
int check_no_more_data(Session& s, uint64_t from, uint64_t size, bool verifying) {
  if (from >= size) return 0;
  struct stat now;
  if (::fstat(s.fd(), &now) != 0) {
    print_line(s.hooks(), stderr, "%s: cannot stat %s: %s\n", program_name, s.path(),
               strerror(errno));
    return -1;
  }
  if (now.st_size >= 0 && static_cast<uint64_t>(now.st_size) >= size) return 0;
  if (verifying) {
    s.mark_foreign();
    print_line(s.hooks(), stderr, "%s: %s changed size during verification; refusing\n",
               program_name, s.path());
  } else {
    report_short_read(s, now.st_size < 0 ? 0 : static_cast<uint64_t>(now.st_size));
  }
  return -1;
}

// After a window's read: the file must still be what the refresh read or
// left (`expected`). Taken after the read, so that a write landing in the
// part already read is seen too (where no lease keeps writers out); a file
// that became shorter was cut short while it was read, and the bytes it
// still holds are those that a read would have found. Prints its own
// diagnostic and returns -1 otherwise.
int check_read_state(Session& s, const struct stat& expected) {
  struct stat read_state;
  if (::fstat(s.fd(), &read_state) == 0 && read_state.st_size < expected.st_size) {
    report_short_read(s, static_cast<uint64_t>(std::max<off_t>(read_state.st_size, 0)));
    return -1;
  }
  if (!same_file_state(read_state, expected)) {
    s.mark_foreign();
    report_modified(s.target());
    return -1;
  }
  return 0;
}

// Writes the bytes of one run, taken from `buf`, over [run.start, run.end),
// a piece per call. The seek before every write places each write from the
// start of the file, whatever a short write left the descriptor's position
// at; before every write the session must agree and the file must still
// have `size` bytes. A write that returns 0 for a non-empty request would
// repeat forever; it counts as an I/O error. Prints its own diagnostic and
// returns -1 on failure.
int write_run(Session& s, const unsigned char* buf, const Span& run, uint64_t size) {
  uint64_t written = 0;
  const uint64_t length = run.end - run.start;
  while (written < length) {
    if (s.may_go_on() != 0) return -1;
    struct stat now;
    if (::fstat(s.fd(), &now) != 0) {
      print_line(s.hooks(), stderr, "%s: cannot stat %s: %s\n", program_name, s.path(),
                 strerror(errno));
      return -1;
    }
    if (now.st_size < 0 || static_cast<uint64_t>(now.st_size) != size) {
      s.report_size_changed();
      return -1;
    }
    if (::lseek(s.fd(), static_cast<off_t>(run.start + written), SEEK_SET) < 0) {
      if (errno == EINTR) continue;
      print_line(s.hooks(), stderr, "%s: cannot write %s: %s\n", program_name, s.path(),
                 strerror(errno));
      return -1;
    }
    if (s.mark_written() != 0) return -1;
    const size_t ask = call_bytes(
        s.hooks(), static_cast<size_t>(std::min<uint64_t>(refresh_piece_bytes, length - written)));
    const ssize_t n = ::write(s.fd(), buf + written, ask);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      print_line(s.hooks(), stderr, "%s: cannot write %s: %s\n", program_name, s.path(),
                 strerror(errno));
      return -1;
    }
    hooks_moved(s.hooks(), static_cast<uint64_t>(n));
    written += static_cast<uint64_t>(n);
  }
  return 0;
}

// The name no longer leads to the file (`err`: the errno of its stat, 0
// when it leads to another file). A name that is gone or leads elsewhere,
// or a file without a link, was removed or renamed; another failure to
// stat the name is said as it is. Returns -1.
int report_name_lost(Session& s, int err) {
  struct stat now;
  if (err == 0 || err == ENOENT || err == ENOTDIR ||
      (::fstat(s.fd(), &now) == 0 && now.st_nlink == 0)) {
    print_line(s.hooks(), stderr, VANISHED_LINE, program_name, s.path());
  } else {
    print_line(s.hooks(), stderr, "%s: cannot stat %s: %s\n", program_name, s.path(),
               strerror(err));
  }
  return -1;
}

// The name must still lead to the file being refreshed, of the size read.
// Prints its own diagnostic and returns -1 otherwise.
int check_name(Session& s, const struct stat& expected) {
  struct stat named;
  if (target_stat(s.target(), &named) != 0) return report_name_lost(s, errno);
  if (!same_inode(named, expected)) return report_name_lost(s, 0);
  if (named.st_size < 0 || named.st_size != expected.st_size) {
    s.report_size_changed();
    return -1;
  }
  return 0;
}

// The windows of a file of `size` bytes: window i holds the content
// [i * bytes, min((i + 1) * bytes, size)); an empty file has one, empty.
struct Windows {
  uint64_t size;
  uint64_t bytes;
  uint64_t count() const { return record_window_count(size, bytes); }
  uint64_t start(uint64_t i) const { return i * bytes; }
  uint64_t length(uint64_t i) const { return std::min(bytes, size - start(i)); }
};

// One window in hand: where it lies, its data runs, and the buffer that
// holds its content (holes as zeros).
struct Window {
  uint64_t index = 0;
  uint64_t start = 0;
  uint64_t length = 0;
  std::vector<Span> runs;
  unsigned char* buf = nullptr;
};

// The data runs of the file within [from, end) (SEEK_DATA and SEEK_HOLE,
// where the file system has them). Returns 0 with `runs` filled (empty for
// a hole throughout), -1 with errno.
int find_runs(int fd, uint64_t from, uint64_t end, std::vector<Span>& runs) {
  runs.clear();
  uint64_t at = 0;
  Found found = seek_extent(fd, from, SEEK_DATA, end, at);
  while (found == Found::DATA && at < end) {
    // No hole beyond `at` (ENXIO) means the file ended before it: the run is
    // taken to the bound, and its read comes up short.
    uint64_t hole = end;
    if (seek_extent(fd, at, SEEK_HOLE, end, hole) == Found::FAILED) return -1;
    if (hole <= at) hole = end;  // the file changed under the search; the checks see it
    runs.push_back({at, hole});
    if (hole >= end) break;
    found = seek_extent(fd, hole, SEEK_DATA, end, at);
  }
  return found == Found::FAILED ? -1 : 0;
}

// How a read of a window reports its failures: as the first read (and its
// repeats) or as the verification.
enum class ReadKind { FIRST, VERIFY };

// Sets up `w` as window `i` of `ws` in `buf` and finds its runs. Prints the
// read failure and returns -1 when the search fails.
int take_window(Session& s, const Windows& ws, uint64_t i, unsigned char* buf, ReadKind kind,
                Window& w) {
  w.index = i;
  w.start = ws.start(i);
  w.length = ws.length(i);
  w.buf = buf;
  w.runs.clear();
  if (w.length == 0 || find_runs(s.fd(), w.start, w.start + w.length, w.runs) == 0) return 0;
  print_line(s.hooks(), stderr, "%s: cannot %s %s: %s\n", program_name,
             kind == ReadKind::VERIFY ? "re-read" : "read", s.path(), strerror(errno));
  return -1;
}

// The message for a run read that failed (`got` as read_run returned it,
// `err` its errno) or came up short. Returns -1.
int report_run_failure(Session& s, int64_t got, int err, uint64_t run_start, ReadKind kind) {
  if (got == -2) return -1;  // the session's refusal, already printed
  if (got < 0) {
    print_line(s.hooks(), stderr, "%s: cannot %s %s: %s\n", program_name,
               kind == ReadKind::VERIFY ? "re-read" : "read", s.path(), strerror(err));
    return -1;
  }
  if (kind == ReadKind::FIRST) {
    report_short_read(s, run_start + static_cast<uint64_t>(got));
    return -1;
  }
  s.mark_foreign();
  print_line(s.hooks(), stderr, "%s: %s changed size during verification; refusing\n", program_name,
             s.path());
  return -1;
}

// Reads the runs of `w` into `into` (room for the window; the gaps between
// runs zeroed) and hands its content to `digester` in order, a piece as
// soon as it is in place; the caller finishes the digest. Prints its own
// diagnostic and returns -1 on failure.
int read_window_into(Session& s, const Window& w, unsigned char* into, WindowDigester& digester,
                     ReadKind kind) {
  digester.begin(into, w.length);
  uint64_t filled = 0;  // bytes of `into` in place
  for (const Span& run : w.runs) {
    const uint64_t at = run.start - w.start;
    memset(into + filled, 0, static_cast<size_t>(at - filled));
    const int64_t got = read_run(
        s, run.start, run.end, [&](uint64_t offset) { return into + at + offset; },
        [&](const unsigned char* piece, size_t n) {
          digester.advance(static_cast<uint64_t>(piece - into) + n);
        });
    const int err = errno;
    if (got < 0 || static_cast<uint64_t>(got) != run.end - run.start) {
      digester.abandon();
      return report_run_failure(s, got, err, run.start, kind);
    }
    filled = run.end - w.start;
  }
  memset(into + filled, 0, static_cast<size_t>(w.length - filled));
  return 0;
}

// Reads window `w` once into its buffer, from the medium, and takes its
// digest. A window without data reads nothing: its digest is that of its
// zeros. Prints its own diagnostic and returns -1 on failure.
int read_window(Session& s, const Window& w, WindowDigester& digester, ZeroDigests& zeros,
                WindowDigest& digest) {
  if (w.runs.empty()) {
    digest = zeros.of(w.length);
    return 0;
  }
  if (read_window_into(s, w, w.buf, digester, ReadKind::FIRST) != 0) return -1;
  digest = digester.finish();
  return 0;
}

// The pages of a window just read are dropped, so that the next read of it
// comes from the medium again. Advice only.
void drop_pages(Session& s, const Window& w) {
  (void)::posix_fadvise(s.fd(), static_cast<off_t>(w.start), static_cast<off_t>(w.length),
                        POSIX_FADV_DONTNEED);
}

// Reads the runs of `w` again from the medium, a piece at a time into
// `piece` (room for a piece), comparing them with `against` (the window's
// content). Returns 1 when every byte read the same, 0 when one did not, -1
// on failure (printed).
int reread_same(Session& s, const Window& w, const unsigned char* against, unsigned char* piece) {
  drop_pages(s, w);
  bool same = true;
  for (const Span& run : w.runs) {
    const unsigned char* first = against + (run.start - w.start);
    uint64_t compared = 0;  // pieces arrive in order, each where the last one ended
    const int64_t got = read_run(
        s, run.start, run.end, [&](uint64_t) { return piece; },
        [&](const unsigned char* at, size_t n) {
          same = same && memcmp(at, first + compared, n) == 0;
          compared += n;
        });
    const int err = errno;
    if (got < 0 || static_cast<uint64_t>(got) != run.end - run.start)
      return report_run_failure(s, got, err, run.start, ReadKind::FIRST);
  }
  return same ? 1 : 0;
}

// A window's bytes as messages name them: its first and last byte.
unsigned long long first_byte(const Window& w) {
  return w.start;
}
unsigned long long last_byte(const Window& w) {
  return w.start + (w.length ? w.length - 1 : 0);
}

void note_transient(Session& s, const Window& w, const char* agreed_with) {
  print_line(s.hooks(), stderr,
             "note: %s read differently once in bytes %llu-%llu; read again, they agree with "
             "%s\n",
             s.path(), first_byte(w), last_byte(w), agreed_with);
}

void report_unstable(Session& s, const Window& w) {
  print_line(s.hooks(), stderr,
             "%s: %s read differently each time in bytes %llu-%llu (the disk may be failing); "
             "not rewritten from byte %llu on\n",
             program_name, s.path(), first_byte(w), last_byte(w), first_byte(w));
  outcome_with(s.hooks(), Verdict::READ_UNSTABLE).ranges = {{first_byte(w), last_byte(w)}};
}

// What proves the windows of a file before they are written.
enum class ProofKind {
  READ_TWICE,  // a second read from the medium must give the same bytes
  READ_ONCE,   // nothing: the user accepted the risk (--read-once)
  RECORD,      // each window's digest is known before it is read: from the
               // record, or from a first sweep whose whole digest matched it
};

// The proof of one file: how its windows are proven, and each window's
// digest once it is proven (from the start for RECORD).
struct Proof {
  ProofKind kind = ProofKind::READ_TWICE;
  Windows windows{0, 1};
  std::vector<WindowDigest> digests;
  const RefreshRecord* record = nullptr;  // RECORD: for the messages
  bool swept = false;                     // RECORD: the digests come from a first sweep
  BlockPool* pool = nullptr;              // hashes the blocks of a file of several windows
  // The digests of windows without data, in the form of the file's windows;
  // taken once for the sweep, the rewrite and the verification.
  mutable ZeroDigests zeros{false, 1};
};

// The window's bytes, read twice the same, contradict the record.
void report_differs_from_record(Session& s, const Proof& p, const Window& w,
                                const WindowDigest& now) {
  hooks_before_line(s.hooks());
  if (p.windows.count() == 1) {
    char hex[SHA256_HEX_SIZE];
    sha256_render_hex(now.data(), hex);
    report_silent_change(s.path(), *p.record, hex);
    report_accept_hint(s.path());
    outcome_silent_change(*s.hooks().outcome, p.record->sha256, p.record->refreshed, hex);
    return;
  }
  outcome_silent_change(*s.hooks().outcome, p.record->sha256, p.record->refreshed, "");
  s.hooks().outcome->ranges = {{first_byte(w), last_byte(w)}};
  char date[RECORD_DATE_SIZE];
  record_date(p.record->refreshed, date);
  fprintf(stderr,
          "%s: %s changed since its refresh of %s without being modified; not rewritten from "
          "byte %llu on\n  bytes %llu-%llu differ from the record\n",
          program_name, s.path(), date, first_byte(w), first_byte(w), last_byte(w));
  report_accept_hint(s.path());
}

// Room for the repeated reads of a window: a piece to compare with, and a
// second window for a read that has to be kept whole; had when first
// needed.
struct Scratch {
  size_t piece_bytes = 0;
  MallocPtr<> piece;
  MallocPtr<> window;
  size_t window_bytes = 0;

  unsigned char* get_piece() {
    if (!piece)
      piece.reset(static_cast<unsigned char*>(::malloc(std::max<size_t>(piece_bytes, 1))));
    return static_cast<unsigned char*>(piece.get());
  }
  unsigned char* get_window(size_t bytes) {
    if (!window || window_bytes < bytes) {
      window.reset(static_cast<unsigned char*>(::malloc(std::max<size_t>(bytes, 1))));
      window_bytes = window ? bytes : 0;
    }
    return static_cast<unsigned char*>(window.get());
  }
};

int report_no_room(Session& s) {
  print_line(s.hooks(), stderr, "%s: out of memory reading %s\n", program_name, s.path());
  return -1;
}

// Two reads of a window disagreed (the first is in its buffer, `first` its
// digest). A third read, kept whole, agrees with the first, or a fourth
// agrees with the third: that is the window (its buffer then holds it and
// `proven` its digest). Prints and returns -1 when the reads keep
// disagreeing.
int settle_reads(Session& s, Window& w, const WindowDigest& first, WindowDigester& digester,
                 Scratch& scratch, WindowDigest& proven) {
  unsigned char* third = scratch.get_window(static_cast<size_t>(w.length));
  unsigned char* piece = scratch.get_piece();
  if (!third || !piece) return report_no_room(s);
  drop_pages(s, w);
  if (read_window_into(s, w, third, digester, ReadKind::FIRST) != 0) return -1;
  const WindowDigest third_digest = digester.finish();
  if (memcmp(third, w.buf, static_cast<size_t>(w.length)) == 0) {
    proven = first;
    note_transient(s, w, "an earlier read");
    return 0;
  }
  const int same = reread_same(s, w, third, piece);
  if (same < 0) return -1;
  if (same == 0) {
    report_unstable(s, w);
    return -1;
  }
  memcpy(w.buf, third, static_cast<size_t>(w.length));
  proven = third_digest;
  note_transient(s, w, "an earlier read");
  return 0;
}

// A window without a digest to match: read a second time, it must give the
// same bytes.
// The second read goes while `digester` still takes the digest of the
// first.
int prove_by_second_read(Session& s, Window& w, WindowDigester& digester, Scratch& scratch,
                         WindowDigest& proven) {
  unsigned char* piece = scratch.get_piece();
  if (!piece) return report_no_room(s);
  const int same = reread_same(s, w, w.buf, piece);
  const WindowDigest first = digester.finish();
  if (same < 0) return -1;
  if (same == 1) {
    proven = first;
    return 0;
  }
  return settle_reads(s, w, first, digester, scratch, proven);
}

// A window whose digest should be `expected` read as `first`. A second read
// that gives the same bytes means the file changed without being written; a
// different one is read a third time, which must match.
int prove_against_digest(Session& s, const Proof& p, Window& w, const WindowDigest& first,
                         WindowDigester& digester, Scratch& scratch) {
  const WindowDigest& expected = p.digests[w.index];
  if (first == expected) return 0;
  if (w.runs.empty()) {
    report_differs_from_record(s, p, w, first);
    return -1;
  }
  unsigned char* piece = scratch.get_piece();
  if (!piece) return report_no_room(s);
  const int same = reread_same(s, w, w.buf, piece);
  if (same < 0) return -1;
  if (same == 1) {
    report_differs_from_record(s, p, w, first);
    return -1;
  }
  drop_pages(s, w);
  if (read_window_into(s, w, w.buf, digester, ReadKind::FIRST) != 0) return -1;
  if (digester.finish() != expected) {
    report_unstable(s, w);
    return -1;
  }
  note_transient(s, w, "the record");
  return 0;
}

// Proves window `w`, read once into its buffer, its digest being taken by
// `digester` (a window without data is its zeros): on success its buffer
// holds bytes read twice the same, or matched against the digest known for
// it, and p.digests[w.index] is their digest. Prints and returns -1
// otherwise.
int prove_window(Session& s, Proof& p, Window& w, WindowDigester& digester, Scratch& scratch) {
  // A window without data read nothing: its zeros are the file's holes.
  if (w.runs.empty()) {
    const WindowDigest& first = p.zeros.of(w.length);
    if (p.kind != ProofKind::RECORD) p.digests[w.index] = first;
    return p.kind == ProofKind::RECORD ? prove_against_digest(s, p, w, first, digester, scratch)
                                       : 0;
  }
  switch (p.kind) {
    case ProofKind::RECORD:
      return prove_against_digest(s, p, w, digester.finish(), digester, scratch);
    case ProofKind::READ_TWICE:
      return prove_by_second_read(s, w, digester, scratch, p.digests[w.index]);
    case ProofKind::READ_ONCE:
      p.digests[w.index] = digester.finish();
      return 0;
  }
  return -1;
}

// One pass over one window: its runs rewritten from its buffer, what the
// writes took put back, synced, its pages dropped. `expected` is the file's
// state as the refresh last saw or left it; on success it holds the state
// this pass left. Prints its own diagnostic and returns -1 on failure.
int rewrite_window(Session& s, const Window& w, uint64_t size, struct stat& expected) {
  struct stat now;
  if (::fstat(s.fd(), &now) != 0) {
    print_line(s.hooks(), stderr, "%s: cannot stat %s: %s\n", program_name, s.path(),
               strerror(errno));
    return -1;
  }
  if (!same_file_state(now, expected)) {
    s.mark_foreign();
    report_modified(s.target());
    return -1;
  }
  for (const Span& run : w.runs) {
    if (write_run(s, w.buf + (run.start - w.start), run, size) != 0) return -1;
  }
  if (s.restore_privileges() != 0) return -1;
  // Before the fsync, so that the times put back are on the disk too.
  s.restore_times();
  if (::fstat(s.fd(), &now) == 0) expected = now;
  if (::fsync(s.fd()) != 0) {
    print_line(s.hooks(), stderr, "%s: fsync failed on %s: %s\n", program_name, s.path(),
               strerror(errno));
    return -1;
  }
  // The pages are clean now; dropping them makes the next read of them go
  // to the disk, and keeps the cache from filling with the file.
  drop_pages(s, w);
  if (expected.st_size < 0 || static_cast<uint64_t>(expected.st_size) != size) {
    s.report_size_changed();
    return -1;
  }
  return check_name(s, expected);
}

// A file without data (empty, or a hole throughout), checked as its windows
// were, is still synced once per pass. Prints its own diagnostic and returns -1 on
// failure.
int rewrite_no_data(Session& s, int passes, uint64_t size, struct stat& expected) {
  const Window none;
  for (int pass = 1; pass <= passes; ++pass) {
    if (rewrite_window(s, none, size, expected) != 0) return -1;
  }
  return 0;
}

// The digest of the whole file, taken a window behind the reads on a
// worker of its own, from the proven bytes; not taken when something else
// gives it (the record, or a file of one window, whose digest it is).
class WholeDigest {
 public:
  explicit WholeDigest(bool wanted) : wanted_(wanted) { sha256_init(&ctx_); }
  // Window `w`, proven; its buffer stays untouched until the next call.
  void add(const Window& w) {
    if (!wanted_) return;
    if (w.runs.empty())
      hasher_.zeros(&ctx_, w.length);
    else
      hasher_.update(&ctx_, w.buf, static_cast<size_t>(w.length));
  }
  void finish(char out[SHA256_HEX_SIZE]) {
    hasher_.wait();
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_final(&ctx_, d);
    sha256_render_hex(d, out);
  }
  bool wanted() const { return wanted_; }

 private:
  bool wanted_;
  Hasher hasher_;
  Sha256Context ctx_;
};

// The digest a success line and a record give for the file: the record's
// when the windows were proven against it, the whole digest when it was
// taken, else that of the one window.
void file_digest(const Proof& p, WholeDigest& whole, char out[SHA256_HEX_SIZE]) {
  if (p.kind == ProofKind::RECORD) {
    memcpy(out, p.record->sha256, SHA256_HEX_SIZE);
  } else if (whole.wanted()) {
    whole.finish(out);
  } else {
    sha256_render_hex(p.digests[0].data(), out);
  }
}

// One read through the file: each window's digest into `digests`, the
// whole digest into `hex`. Prints its own diagnostic and returns -1 on
// failure.
int sweep_once(Session& s, const Proof& p, unsigned char* const bufs[2],
               const struct stat& expected, std::vector<WindowDigest>& digests,
               char hex[SHA256_HEX_SIZE]) {
  WindowDigester digester(p.pool, p.windows.bytes);
  WholeDigest whole(true);
  Window w;
  for (uint64_t i = 0; i < p.windows.count(); ++i) {
    show_phase(s, ProgressPhase::CHECKING, i, p.windows.count());
    if (take_window(s, p.windows, i, bufs[i & 1], ReadKind::FIRST, w) != 0 ||
        read_window(s, w, digester, p.zeros, digests[i]) != 0 ||
        check_read_state(s, expected) != 0) {
      return -1;
    }
    whole.add(w);
  }
  whole.finish(hex);
  return 0;
}

// A sweep whose whole digest contradicted the record is made once more, the
// file's pages dropped first: a second sweep that matches the record means
// the first misread (a note for each window that read otherwise); one that
// reads as the first means the file changed without being written; one that
// reads otherwise still means the medium is failing. Prints and returns -1
// but for a misread.
int settle_sweep(Session& s, Proof& p, unsigned char* const bufs[2], const struct stat& expected,
                 const char* first) {
  (void)::posix_fadvise(s.fd(), 0, 0, POSIX_FADV_DONTNEED);
  std::vector<WindowDigest> again(p.digests.size());
  char second[SHA256_HEX_SIZE];
  if (sweep_once(s, p, bufs, expected, again, second) != 0) return -1;
  if (strcmp(second, first) == 0) {
    hooks_before_line(s.hooks());
    report_silent_change(s.path(), *p.record, first);
    report_accept_hint(s.path());
    outcome_silent_change(*s.hooks().outcome, p.record->sha256, p.record->refreshed, first);
    return -1;
  }
  // The window that read otherwise (the first one, where the reads go on
  // disagreeing).
  const bool settled = strcmp(second, p.record->sha256) == 0;
  Window w;
  w.length = p.windows.length(0);
  for (uint64_t i = 0; i < p.windows.count(); ++i) {
    if (again[i] == p.digests[i]) continue;
    w.start = p.windows.start(i);
    w.length = p.windows.length(i);
    if (!settled) break;
    note_transient(s, w, "the record");
  }
  if (!settled) {
    report_unstable(s, w);
    return -1;
  }
  p.digests = std::move(again);
  return 0;
}

// A file whose record holds its whole digest only is read through once
// before anything is written: each window's digest is kept as its proof
// for the rewrite, and the whole digest must match the record. Prints its
// own diagnostic (a silent change as the record's report) and returns -1
// on failure.
int sweep(Session& s, Proof& p, unsigned char* const bufs[2], const struct stat& expected) {
  char hex[SHA256_HEX_SIZE];
  if (sweep_once(s, p, bufs, expected, p.digests, hex) != 0) return -1;
  if (strcmp(hex, p.record->sha256) == 0) return 0;
  return settle_sweep(s, p, bufs, expected, hex);
}

// The first read and the passes, window by window: each window is read,
// proven and rewritten once per pass, while the whole digest (where it is
// wanted) takes in the window before. `bufs` have room for a window each
// (the same buffer twice for a file of one window). Fills `before` with
// the file's digest; prints its own diagnostic and returns -1 on failure.
int read_and_rewrite(Session& s, int passes, Proof& p, unsigned char* const bufs[2],
                     struct stat& expected, char before[SHA256_HEX_SIZE]) {
  const Windows& ws = p.windows;
  const uint64_t size = ws.size;
  WindowDigester digester(p.pool, ws.bytes);
  Scratch scratch;
  scratch.piece_bytes = static_cast<size_t>(std::min<uint64_t>(refresh_piece_bytes, ws.bytes));
  WholeDigest whole(p.kind != ProofKind::RECORD && ws.count() > 1);
  bool any_data = false;
  Window w;
  for (uint64_t i = 0; i < ws.count(); ++i) {
    show_phase(s, ProgressPhase::READING, i, ws.count());
    if (take_window(s, ws, i, bufs[i & 1], ReadKind::FIRST, w) != 0) return -1;
    // Its holes are read as zeros and rewritten by no pass.
    holes_passed(s, (w.length - run_bytes(w.runs)) * static_cast<uint64_t>(passes + 1));
    if ((!w.runs.empty() && read_window_into(s, w, w.buf, digester, ReadKind::FIRST) != 0) ||
        check_read_state(s, expected) != 0)
      return -1;
    if (p.kind != ProofKind::READ_ONCE) show_phase(s, ProgressPhase::PROVING, i, ws.count());
    if (prove_window(s, p, w, digester, scratch) != 0) return -1;
    whole.add(w);
    if (w.runs.empty()) continue;
    any_data = true;
    for (int pass = 1; pass <= passes; ++pass) {
      show_phase(s, ProgressPhase::PASS, i, ws.count(), pass);
      if (rewrite_window(s, w, size, expected) != 0) return -1;
    }
  }
  if (!any_data && rewrite_no_data(s, passes, size, expected) != 0) return -1;
  file_digest(p, whole, before);
  return 0;
}

// Before the verification: the file must still be in the state the last
// pass left, under its name. Prints the refusal and returns -1 otherwise.
int check_before_verification(Session& s, const struct stat& expected) {
  struct stat now;
  if (::fstat(s.fd(), &now) != 0 || !same_file_state(now, expected)) {
    s.mark_foreign();
    report_modified(s.target());
    return -1;
  }
  struct stat named;
  if (target_stat(s.target(), &named) != 0) return report_name_lost(s, errno);
  if (!same_inode(named, expected)) return report_name_lost(s, 0);
  return 0;
}

// Ranges of the file, as first and last byte, merged where they touch.
void add_range(std::vector<ByteRange>& ranges, const Window& w) {
  if (!ranges.empty() && ranges.back().last + 1 == first_byte(w)) {
    ranges.back().last = last_byte(w);
    return;
  }
  ranges.push_back({first_byte(w), last_byte(w)});
}

// The verification found windows that read back other than they were
// proven.
void report_changed(Session& s, const Proof& p, const char* before,
                    const std::vector<ByteRange>& ranges, const WindowDigest& last_differing) {
  s.mark_foreign();  // the change and its times are another process's
  FileOutcome& outcome = outcome_with(s.hooks(), Verdict::CONTENT_CHANGED);
  outcome.sha256 = before;
  if (p.windows.count() == 1) {
    char after[SHA256_HEX_SIZE];
    sha256_render_hex(last_differing.data(), after);
    outcome.sha256_now = after;
    print_line(s.hooks(), stderr,
               "%s: %s CONTENT CHANGED during refresh!\n  sha256 before: %s\n  sha256 after:  %s\n",
               program_name, s.path(), before, after);
    return;
  }
  print_line(s.hooks(), stderr, "%s: %s CONTENT CHANGED during refresh!\n", program_name, s.path());
  outcome.ranges = ranges;
  for (const ByteRange& r : ranges)
    fprintf(stderr, "  bytes %llu-%llu read back differently\n", r.first, r.last);
}

// The verification's two windows in flight: one is read while the other is
// hashed, each with a digester of its own.
struct VerifySlot {
  VerifySlot(BlockPool* pool, uint64_t window_bytes) : digester(pool, window_bytes) {}
  WindowDigester digester;
  Window window;
  bool pending = false;
};

// Reads the file back window by window on the same descriptor, from the
// medium, and compares each window's digest with the proven one, two
// windows hashed at once. `before` is the file's digest, for the report.
// Prints its own diagnostic and returns -1 on failure or a difference.
int verify(Session& s, const Proof& p, unsigned char* const bufs[2], const struct stat& expected,
           const char* before) {
  if (check_before_verification(s, expected) != 0) return -1;
  const Windows& ws = p.windows;
  VerifySlot slots[2] = {{p.pool, ws.bytes}, {p.pool, ws.bytes}};
  uint64_t data_end = 0;          // the end of the last run read
  std::vector<Window> differing;  // judged as their hashes end, not in order
  WindowDigest last_differing{};
  auto judge = [&](const Window& w, const WindowDigest& now) {
    if (now == p.digests[w.index]) return;
    differing.push_back({w.index, w.start, w.length, {}, nullptr});
    last_differing = now;
  };
  auto settle = [&](VerifySlot& slot) {
    if (!slot.pending) return;
    slot.pending = false;
    judge(slot.window, slot.digester.finish());
  };
  for (uint64_t i = 0; i < ws.count(); ++i) {
    VerifySlot& slot = slots[i & 1];
    settle(slot);
    show_phase(s, ProgressPhase::VERIFYING, i, ws.count());
    Window& w = slot.window;
    if (take_window(s, ws, i, bufs[i & 1], ReadKind::VERIFY, w) != 0) return -1;
    holes_passed(s, w.length - run_bytes(w.runs));
    if (w.runs.empty()) {
      judge(w, p.zeros.of(w.length));
      continue;
    }
    if (read_window_into(s, w, w.buf, slot.digester, ReadKind::VERIFY) != 0) return -1;
    slot.pending = true;
    data_end = w.runs.back().end;
  }
  settle(slots[(ws.count() - 1) & 1]);
  settle(slots[ws.count() & 1]);
  // No data after the last run: the rest must be a hole, not a file that
  // ended early.
  if (check_no_more_data(s, data_end, ws.size, true) != 0) return -1;
  if (differing.empty()) return 0;
  std::sort(differing.begin(), differing.end(),
            [](const Window& a, const Window& b) { return a.index < b.index; });
  std::vector<ByteRange> ranges;
  for (const Window& w : differing) add_range(ranges, w);
  report_changed(s, p, before, ranges, last_differing);
  return -1;
}

// The progress line's view of one file, from its size being known to its
// end, whatever the way out.
class ProgressOfFile {
 public:
  ProgressOfFile(const RefreshHooks& hooks, const char* path, off_t size, int passes)
      : line_(hooks.progress) {
    if (line_) line_->file_begin(path, static_cast<uint64_t>(size), passes);
  }
  ~ProgressOfFile() {
    if (line_) line_->file_end();
  }
  ProgressOfFile(const ProgressOfFile&) = delete;
  ProgressOfFile& operator=(const ProgressOfFile&) = delete;

 private:
  ProgressLine* line_;
};

// The checks that come before the file is opened, on the status of its
// look (`look`, -1 with errno when it could not be had): what it is, and
// that a walk's entry is still the file the walk saw. Fills `st`. Returns
// 0 to go on, 1 when a walk's entry is skipped (its line printed), -1
// after the diagnostic.
int look_at(const Target& target, int look, const struct stat* walk_seen, struct stat& st) {
  const char* path = target.path;
  if (look < 0 || ::fstat(look, &st) != 0) {
    print_line(target.hooks, stderr, "%s: cannot stat %s: %s\n", program_name, path,
               strerror(errno));
    return -1;
  }
  const EntryIs what = judge_entry(st, walk_seen);
  if (what == EntryIs::LINK || what == EntryIs::SPECIAL) return skip_entry(target, what);
  if (st.st_size < 0) {
    print_line(target.hooks, stderr, "%s: %s has a negative size; refusing\n", program_name, path);
    return -1;
  }
  if (what == EntryIs::OTHER) {
    report_modified(target);
    return -1;
  }
  if (const int signo = stop_signal()) {
    report_stopped(target, signo);
    return -1;
  }
  return 0;
}

// The file's record as the refresh found it.
struct RecordInHand {
  bool wanted = false;    // records are in use: a file left without one is counted
  bool write = false;     // a verified refresh stores a new record
  bool binding = false;   // the record describes the file: its digests prove the reads
  bool accepted = false;  // --accept set aside a record that describes the file
  RefreshRecord record{};
};

// Reads the record of the file open in `s` (status `opened`, taken with the
// lease held) as the run's options say, and decides what it asks: a record
// that still describes the file (size and modification time) binds its
// reads, unless --accept; with --older-than, the file is skipped when it is
// not due. A value that is not a record is noted and proves nothing; the
// refresh replaces it. Returns 0 to go on, 1 when the file is skipped (its
// line printed), -1 when the record cannot be read (reported).
int take_record(Session& s, const struct stat& opened, RefreshMemory& memory, RecordInHand& rec) {
  const RecordOptions* options = s.hooks().record;
  if (!options || !options->records) return 0;
  rec.wanted = true;
  size_t length = 0;
  const RecordReadResult found = record_read(s.fd(), &rec.record, &length);
  if (found == RECORD_READ_ERROR) {
    const int err = errno;
    hooks_before_line(s.hooks());
    report_record_unreadable(s.path(), err);
    return -1;
  }
  if (found == RECORD_UNSUPPORTED) {
    hooks_before_line(s.hooks());
    note_records_unsupported(s.path(), &memory.records);
    return 0;
  }
  rec.write = true;
  if (found == RECORD_UNPARSABLE) {
    hooks_before_line(s.hooks());
    note_record_damaged(s.path(), length);
    return 0;
  }
  if (found != RECORD_FOUND) return 0;
  if (options->older_than > 0 &&
      !record_refresh_due(&rec.record, opened, time(nullptr), options->older_than)) {
    FileOutcome& outcome = *s.hooks().outcome;
    outcome.skipped = EntryKind::NOT_DUE;
    outcome.has_record_time = true;
    outcome.record_time = rec.record.refreshed;
    return 1;
  }
  // Compared with the record's own digest, a record that still describes
  // the file (size and modification time) matches; any other is out of
  // date and has nothing to say about the bytes.
  const bool describes = record_compare(&rec.record, opened, rec.record.sha256) == RECORD_MATCHES;
  rec.binding = describes && !options->accept;
  rec.accepted = describes && options->accept;
  return 0;
}

// How the windows of the file are proven: against its record where the
// record binds (its window digests, or those of a first sweep when it holds
// the whole digest only; a file of one window has the whole digest as its
// window's), else by a second read of each window, unless --read-once.
void choose_proof(const RecordInHand& rec, const RecordOptions* options, Proof& p) {
  const uint64_t count = p.windows.count();
  p.digests.assign(static_cast<size_t>(count), WindowDigest{});
  if (!rec.binding) {
    p.kind = options && options->read_once ? ProofKind::READ_ONCE : ProofKind::READ_TWICE;
    return;
  }
  p.kind = ProofKind::RECORD;
  p.record = &rec.record;
  if (count == 1) {
    p.digests[0] = record_whole_digest(rec.record);
  } else if (record_proves_windows(rec.record, p.windows.bytes)) {
    for (uint64_t i = 0; i < count; ++i) p.digests[i] = record_window_digest(rec.record, i);
  } else {
    p.swept = true;
  }
}

// After a verified refresh, with the times put back: the record of what
// was verified (`digest` and each window's, the file's size and
// modification time as they are now, the time now). A record that cannot
// be stored fails nothing: `record_errno` gets why, for the success line
// to say; a file system without user attributes gets the note. A record
// that --accept overrode (the file contradicted it) and that is replaced
// leaves its digest in `replaced`, for the success line to say. Returns
// whether a record was stored.
bool store_record(Session& s, const RecordInHand& rec, const Proof& p, const char* digest,
                  RefreshMemory& memory, int& record_errno, std::string& replaced) {
  if (!rec.write) return false;
  (void)s.restore_privileges();
  s.restore_times();
  struct stat now;
  if (::fstat(s.fd(), &now) != 0) {
    record_errno = errno;
    return false;
  }
  std::vector<WindowDigest> windows;
  if (p.windows.count() > 1) windows = p.digests;
  const RefreshRecord record =
      record_make_windows(digest, now, time(nullptr), p.windows.bytes, std::move(windows));
  switch (record_write(s.fd(), record)) {
    case RECORD_WRITTEN:
      if (rec.accepted && strcmp(digest, rec.record.sha256) != 0) replaced = rec.record.sha256;
      return true;
    case RECORD_WRITE_FAILED:
      record_errno = errno;
      return false;
    case RECORD_NOT_SUPPORTED:
      hooks_before_line(s.hooks());
      note_records_unsupported(s.path(), &memory.records);
      return false;
  }
  return false;
}

int refresh(const Target& target, int passes, const struct stat* walk_seen, RefreshMemory& memory) {
  const char* path = target.path;
  struct stat st;
  FdGuard look(look_open(target.dir_fd, target.name, target.follow));
  if (const int looked = look_at(target, look.get(), walk_seen, st); looked != 0) return looked;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  target.hooks.outcome->size = st.st_size;
  target.hooks.outcome->passes = passes;
  ProgressOfFile progress(target.hooks, path, st.st_size, passes);
  const size_t window = std::max<size_t>(refresh_window_bytes, 1);
  // Two windows of memory, whatever the file's size (one is read while the
  // other is hashed); a file no larger than a window is held whole, once.
  const size_t buf_size = static_cast<size_t>(std::min<uint64_t>(size, window));
  MallocPtr<> buf(::malloc(buf_size ? buf_size : 1));
  MallocPtr<> other(size > window ? ::malloc(window) : nullptr);
  if (!buf || (size > window && !other)) {
    print_line(target.hooks, stderr, "%s: out of memory reading %s\n", program_name, path);
    return -1;
  }
  Session s(target, st);
  if (const int opened = s.open(look); opened != 0) return opened;
  if (s.put_back_kept(st) != 0 || s.save_privileges() != 0 || s.lease(memory) != 0) return -1;
  // Taken with the lease held: from here on nobody changes the file
  // unseen. It must still be the file stat'ed; its size and time are
  // checked once it has been read.
  struct stat opened;
  if (::fstat(s.fd(), &opened) != 0 || !same_inode(opened, st)) {
    s.mark_foreign();
    report_modified(target);
    return -1;
  }
  RecordInHand rec;
  if (const int due = take_record(s, opened, memory, rec); due != 0) return due;
  // The search for data counts cached pages as data, and pages of a
  // preallocated range that someone read are cached zeros: dropped first,
  // so that such a range is seen as the hole it is and stays unwritten.
  // Dirty pages stay; they are data. Advice only.
  (void)::posix_fadvise(s.fd(), 0, 0, POSIX_FADV_DONTNEED);
  Proof proof;
  proof.windows = {size, window};
  if (proof.windows.count() > 1) proof.pool = memory.block_pool();
  proof.zeros = ZeroDigests(proof.pool != nullptr, window);
  choose_proof(rec, target.hooks.record, proof);
  struct stat expected = st;
  unsigned char* const bufs[2] = {static_cast<unsigned char*>(buf.get()),
                                  static_cast<unsigned char*>(other ? other.get() : buf.get())};
  char before[SHA256_HEX_SIZE];
  if ((proof.swept && sweep(s, proof, bufs, expected) != 0) ||
      read_and_rewrite(s, passes, proof, bufs, expected, before) != 0 ||
      verify(s, proof, bufs, expected, before) != 0) {
    // Another process's open that changed nothing: the walk tries again.
    return s.opened_elsewhere() && target.retry_later ? REFRESH_TRY_AGAIN : -1;
  }
  buf.reset();
  other.reset();
  int record_errno = 0;
  std::string replaced;
  const bool stored = store_record(s, rec, proof, before, memory, record_errno, replaced);
  if (s.finish() != 0) {
    print_line(target.hooks, stderr, "%s: close failed on %s: %s\n", program_name, path,
               strerror(errno));
    return -1;
  }
  if (rec.wanted && !stored) ++memory.unrecorded;
  FileOutcome& outcome = outcome_with(target.hooks, Verdict::REFRESHED);
  outcome.size = static_cast<long long>(st.st_size);
  outcome.passes = passes;
  outcome.sha256 = before;
  outcome.record_errno = record_errno;
  outcome.sha256_replaced = replaced;
  return 0;
}

// The refresh of the file at `path` (not quoted) in `at`, its outcome
// handed to the run's reporter.
int refresh_and_report(int dir_fd, const char* name, const char* path, int passes,
                       const struct stat* walk_seen, RefreshMemory& memory,
                       const RefreshHooks& hooks, bool retry_later = false) {
  FileOutcome own;
  RefreshHooks with = hooks;
  if (!with.outcome) with.outcome = &own;
  const std::string shown = quote_name(path);
  const int result =
      refresh(Target{dir_fd, name, shown.c_str(), walk_seen == nullptr, with, retry_later}, passes,
              walk_seen, memory);
  // A file left to a later try has said nothing yet.
  if (result != REFRESH_TRY_AGAIN)
    report_outcome(with.reporter, with.progress, path, result, *with.outcome);
  return result;
}
}  // namespace

int refresh_file(const char* path, int passes, const RefreshHooks& hooks) {
  RefreshMemory memory;
  return refresh_and_report(AT_FDCWD, path, path, passes, nullptr, memory, hooks);
}

int refresh_walk_entry(int dir_fd, const char* name, const char* path, int passes,
                       const struct stat& seen, RefreshMemory& memory, const RefreshHooks& hooks,
                       bool retry_later) {
  return refresh_and_report(dir_fd, name, path, passes, &seen, memory, hooks, retry_later);
}

}  // namespace dunor
