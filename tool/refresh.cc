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
// holes enter the digests as zeros, hashed once: the verification takes the
// digest's state after a large hole from the first read when it meets the
// hole in the same state (HoleMemo).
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

#include "file_state.h"
#include "kept_state.h"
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
// line follows a symbolic link, a walk never does. `hooks` are the run's
// progress line and rate cap.
struct Target {
  int dir_fd;
  const char* name;
  const char* path;
  bool follow;
  const RefreshHooks& hooks;
};

// Every line a refresh prints goes through here, so that a progress line
// on the terminal is erased first.
[[gnu::format(printf, 3, 4)]] void print_line(const RefreshHooks& hooks, FILE* to,
                                              const char* format, ...) {
  hooks_before_line(hooks);
  va_list args;
  va_start(args, format);
  vfprintf(to, format, args);
  va_end(args);
}

// How much one read or write asks for: a piece, or less under a rate cap.
size_t call_bytes(const RefreshHooks& hooks, size_t wanted) {
  return hooks.limiter ? hooks.limiter->call_bytes(wanted) : wanted;
}

int target_stat(const Target& t, struct stat* st) {
  return ::fstatat(t.dir_fd, t.name, st, t.follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

int target_open(const Target& t, int flags) {
  return ::openat(t.dir_fd, t.name, flags | O_CLOEXEC | (t.follow ? 0 : O_NOFOLLOW));
}

void report_modified(const Target& t) {
  print_line(t.hooks, stderr, "%s: %s was modified by another process; refusing to overwrite it\n",
             program_name, t.path);
}

void report_stopped(const Target& t, int signo) {
  const char* abbrev = sigabbrev_np(signo);
  print_line(t.hooks, stderr, "%s: %s not refreshed: stopped by SIG%s\n", program_name, t.path,
             abbrev ? abbrev : "?");
}

constexpr const char* CAPABILITY_XATTR = "security.capability";
constexpr mode_t ID_BITS = S_ISUID | S_ISGID;

// Absorbs `count` zero bytes into `ctx`: the content of a hole.
void absorb_zeros(Sha256Context* ctx, uint64_t count) {
  static const unsigned char ZEROS[64 << 10] = {};
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof ZEROS));
    sha256_update(ctx, ZEROS, n);
    count -= n;
  }
}

// The digest's state before and after each large hole that the first read
// met. The verification, arriving at the same hole in the same state (so
// after the same bytes), takes the state after it instead of absorbing the
// zeros again: the same digest, with the holes hashed once. At most
// MOST_HOLES entries: only holes of at least size / MOST_HOLES bytes (and
// LEAST_HOLE) are kept.
class HoleMemo {
 public:
  explicit HoleMemo(uint64_t size) : least_(std::max(LEAST_HOLE, size / MOST_HOLES)) {}

  // Absorbs the `count` zeros of the hole at `at` into `ctx`: recorded
  // while `recording`, else taken from the record where it matches.
  void absorb(Sha256Context* ctx, uint64_t at, uint64_t count) {
    if (count < least_) {
      absorb_zeros(ctx, count);
      return;
    }
    if (recording_) {
      Entry e{at, count, *ctx, {}};
      absorb_zeros(ctx, count);
      e.after = *ctx;
      entries_.push_back(e);
      return;
    }
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), at,
                                     [](const Entry& e, uint64_t a) { return e.at < a; });
    if (it != entries_.end() && it->at == at && it->count == count &&
        same_context(it->before, *ctx)) {
      *ctx = it->after;
      return;
    }
    absorb_zeros(ctx, count);
  }
  void stop_recording() { recording_ = false; }

 private:
  static constexpr uint64_t LEAST_HOLE = uint64_t{1} << 20;
  static constexpr uint64_t MOST_HOLES = 4096;
  struct Entry {
    uint64_t at;
    uint64_t count;
    Sha256Context before;
    Sha256Context after;
  };
  static bool same_context(const Sha256Context& a, const Sha256Context& b) {
    return memcmp(a.state, b.state, sizeof a.state) == 0 && a.bit_count == b.bit_count &&
           a.block_used == b.block_used && memcmp(a.block, b.block, a.block_used) == 0;
  }
  uint64_t least_;
  bool recording_ = true;
  std::vector<Entry> entries_;
};

// The one hashing worker of a refresh: it absorbs bytes (or a hole's
// zeros) into a digest while the calling thread does the file calls. One
// job at a time; a job touches only the bytes and the context it is given,
// and those must stay as they are until wait() (or the next job, or the
// destructor) returns. Small jobs, and every job when no thread can be had,
// run at once on the calling thread. The thread is started at the first job
// worth it and serves the whole refresh.
class Hasher {
 public:
  Hasher() = default;
  ~Hasher() {
    wait();
    if (!started_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    pthread_join(thread_, nullptr);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(Sha256Context* ctx, const unsigned char* data, size_t size) {
    start({ctx, 0, 0, nullptr, data, size});
  }
  // The hole of `count` bytes at `at`, through `memo`.
  void zeros(Sha256Context* ctx, uint64_t at, uint64_t count, HoleMemo* memo) {
    start({ctx, at, count, memo, nullptr, 0});
  }
  // The hole of `hole` bytes at `at` (through `memo`), then `size` bytes at
  // `data`: one job, so that the calling thread need not wait between them.
  void update_after_hole(Sha256Context* ctx, uint64_t at, uint64_t hole, HoleMemo* memo,
                         const unsigned char* data, size_t size) {
    start({ctx, at, hole, memo, data, size});
  }

  void wait() {
    if (!started_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !busy_; });
  }

 private:
  struct Job {
    Sha256Context* ctx = nullptr;
    uint64_t hole_at = 0;  // a hole's offset
    uint64_t hole = 0;     // its length: zeros absorbed first
    HoleMemo* memo = nullptr;
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    uint64_t work() const { return hole + size; }
    void run() const {
      if (hole) memo->absorb(ctx, hole_at, hole);
      if (size) sha256_update(ctx, data, static_cast<size_t>(size));
    }
  };

  void start(const Job& job) {
    // Below this, handing a job over costs more than doing it.
    constexpr uint64_t WORTH_A_THREAD = uint64_t{64} << 10;
    if (job.work() == 0) return;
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

  bool ensure_thread() {
    if (started_) return true;
    if (failed_) return false;
    // A thread that cannot be had (a process limit, no memory) is no fault:
    // the work is done here instead.
    if (pthread_create(&thread_, nullptr, serve, this) != 0) {
      failed_ = true;
      return false;
    }
    started_ = true;
    return true;
  }

  static void* serve(void* self) {
    Hasher& h = *static_cast<Hasher*>(self);
    std::unique_lock<std::mutex> lock(h.mutex_);
    for (;;) {
      h.wake_.wait(lock, [&h] { return h.busy_ || h.quit_; });
      if (h.busy_) {
        const Job job = h.job_;
        lock.unlock();
        job.run();
        lock.lock();
        h.busy_ = false;
        h.done_.notify_all();
        continue;
      }
      return nullptr;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  Job job_;
  bool busy_ = false;
  bool quit_ = false;
  bool started_ = false;
  bool failed_ = false;
  pthread_t thread_{};
};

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

  // Opens the file read and write, without touching its access time where
  // the process may (the owner, CAP_FOWNER), so that no read moves it. When
  // that fails, a read-only open tells which of the two messages is the
  // true one; nothing is read either way.
  int open() {
    fd_ = target_open(target_, O_RDWR | O_NOATIME);
    if (fd_ < 0 && errno == EPERM) fd_ = target_open(target_, O_RDWR);
    if (fd_ >= 0) return 0;
    const int write_errno = errno;
    FdGuard probe(target_open(target_, O_RDONLY | O_NONBLOCK));
    if (probe.get() < 0) {
      print_line(hooks(), stderr, "%s: cannot open %s: %s\n", program_name, path(),
                 strerror(errno));
    } else {
      print_line(hooks(), stderr, "%s: cannot open %s for writing: %s\n", program_name, path(),
                 strerror(write_errno));
    }
    return -1;
  }

  // Takes the write lease. A file open elsewhere is refused; a file system
  // (or a file) that grants no lease gets a note, once per file system
  // while `memory` lasts, and the refresh goes on with its checks alone.
  int lease(RefreshMemory& memory) {
    if (::fcntl(fd(), F_SETLEASE, F_WRLCK) == 0) {
      leased_ = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      print_line(hooks(), stderr, "%s: %s is open in another process; not refreshed\n",
                 program_name, path());
      return -1;
    }
    auto& noted = memory.unleased_devices;
    if (std::find(noted.begin(), noted.end(), original_.st_dev) == noted.end()) {
      noted.push_back(original_.st_dev);
      // A note, as the tool's other notes, carries no program name.
      print_line(hooks(), stderr,
                 "note: no write lease on %s (%s); other processes are not kept out while it is "
                 "rewritten, only detected\n",
                 path(), strerror(errno));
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

  // Whether the refresh may start its next piece: no stop signal, and the
  // lease still held. Prints the refusal and returns -1 otherwise.
  int may_go_on() {
    if (const int signo = stop_signal()) {
      report_stopped(target_, signo);
      return -1;
    }
    if (leased_ && ::fcntl(fd(), F_GETLEASE) != F_WRLCK) {
      report_modified(target_);
      return -1;
    }
    return 0;
  }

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

// The next window of the file: the data runs from the first data at or
// after `from` up to at most `window` bytes further, ending with the last
// run that begins within them (cut at that bound). `size` is the size the
// refresh read; data beyond it is not the refresh's. Returns DATA with
// `runs` filled, NONE when no data lies between `from` and `size`, FAILED
// with errno.
Found next_window(int fd, uint64_t from, uint64_t size, size_t window, std::vector<Span>& runs) {
  runs.clear();
  if (from >= size) return Found::NONE;
  uint64_t start = 0;
  Found found = seek_extent(fd, from, SEEK_DATA, size, start);
  if (found != Found::DATA || start >= size) return found == Found::FAILED ? found : Found::NONE;
  const uint64_t bound = std::min(size, start + window);
  for (uint64_t at = start; at < bound;) {
    // No hole beyond `at` (ENXIO) means the file ended before it: the run is
    // taken to the bound, and its read comes up short.
    uint64_t hole = bound;
    if (seek_extent(fd, at, SEEK_HOLE, bound, hole) == Found::FAILED) return Found::FAILED;
    if (hole <= at) hole = bound;  // the file changed under the search; the checks see it
    runs.push_back({at, hole});
    if (hole >= bound) break;
    found = seek_extent(fd, hole, SEEK_DATA, bound, at);
    if (found == Found::FAILED) return found;
    if (found == Found::NONE) break;
  }
  return Found::DATA;
}

// A hole's share of the progress line: bytes a refresh accounts for without
// moving them (no rate cap applies to them).
void holes_passed(const Session& s, uint64_t bytes) {
  if (s.hooks().progress && bytes) s.hooks().progress->add_bytes(bytes);
}

uint64_t run_bytes(const std::vector<Span>& runs) {
  uint64_t bytes = 0;
  for (const Span& run : runs) bytes += run.end - run.start;
  return bytes;
}

// The bytes of the file's runs in one window: runs[0].start is byte 0 of
// the buffer, holes between runs are zeros in it.
uint64_t window_length(const std::vector<Span>& runs) {
  return runs.back().end - runs.front().start;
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

// Reads one window's runs into `buf` (its holes zeroed) and checks that the
// file is still what the refresh read or left (`expected`). Prints its own
// diagnostic and returns -1 on failure.
int read_window(Session& s, const std::vector<Span>& runs, unsigned char* buf,
                const struct stat& expected) {
  const uint64_t base = runs.front().start;
  uint64_t filled = 0;  // bytes of buf in place
  for (const Span& run : runs) {
    memset(buf + filled, 0, static_cast<size_t>(run.start - base - filled));
    const int64_t got = read_run(
        s, run.start, run.end, [&](uint64_t offset) { return buf + (run.start - base) + offset; },
        [](const unsigned char*, size_t) {});
    if (got == -2) return -1;
    if (got < 0) {
      print_line(s.hooks(), stderr, "%s: cannot read %s: %s\n", program_name, s.path(),
                 strerror(errno));
      return -1;
    }
    if (static_cast<uint64_t>(got) != run.end - run.start) {
      report_short_read(s, run.start + static_cast<uint64_t>(got));
      return -1;
    }
    filled = run.end - base;
  }
  return check_read_state(s, expected);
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

// The name must still lead to the file being refreshed, of the size read
// (a name that cannot be stat'ed counts as a changed size). Prints its own
// diagnostic and returns -1 otherwise.
int check_name(Session& s, const struct stat& expected) {
  struct stat named;
  if (target_stat(s.target(), &named) != 0) {
    s.report_size_changed();
    return -1;
  }
  if (!same_inode(named, expected)) {
    report_modified(s.target());
    return -1;
  }
  if (named.st_size < 0 || named.st_size != expected.st_size) {
    s.report_size_changed();
    return -1;
  }
  return 0;
}

// One pass over one window: its runs rewritten from `buf`, what the writes
// took put back, synced, its pages dropped. `expected` is the file's state
// as the refresh last saw or left it; on success it holds the state this
// pass left. Prints its own diagnostic and returns -1 on failure.
int rewrite_window(Session& s, const std::vector<Span>& runs, const unsigned char* buf,
                   uint64_t size, struct stat& expected) {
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
  const uint64_t base = runs.empty() ? 0 : runs.front().start;
  for (const Span& run : runs) {
    if (write_run(s, buf + (run.start - base), run, size) != 0) return -1;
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
  // to the disk, and keeps the cache from filling with the file. Advice
  // only: a failure changes nothing else.
  const off_t length = runs.empty() ? 0 : static_cast<off_t>(window_length(runs));
  (void)::posix_fadvise(s.fd(), static_cast<off_t>(base), length, POSIX_FADV_DONTNEED);
  if (expected.st_size < 0 || static_cast<uint64_t>(expected.st_size) != size) {
    s.report_size_changed();
    return -1;
  }
  return check_name(s, expected);
}

// The window of the file's data at or after `from` (see next_window).
// Prints the read failure and returns FAILED when the search fails.
Found find_window(Session& s, uint64_t from, uint64_t size, size_t window,
                  std::vector<Span>& runs) {
  const Found found = next_window(s.fd(), from, size, window, runs);
  if (found == Found::FAILED) {
    print_line(s.hooks(), stderr, "%s: cannot read %s: %s\n", program_name, s.path(),
               strerror(errno));
  }
  return found;
}

// A file without data (empty, or a hole throughout) is still checked, and
// synced once per pass. Prints its own diagnostic and returns -1 on
// failure.
int rewrite_no_data(Session& s, int passes, uint64_t size, struct stat& expected) {
  if (check_read_state(s, expected) != 0) return -1;
  const std::vector<Span> none;
  for (int pass = 1; pass <= passes; ++pass) {
    if (rewrite_window(s, none, nullptr, size, expected) != 0) return -1;
  }
  return 0;
}

// The two pieces a whole-file read reads into, by turns: a piece lands in
// the half the hasher is not reading.
struct Halves {
  unsigned char* half[2];
  int next = 0;
};

// Reads one run into `halves` and hands each piece to the hasher: for the
// verification (`verifying`) or for the digest taken before anything is
// written, each with its own messages. Prints its own diagnostic and
// returns -1 on failure.
int digest_run(Session& s, const Span& run, Hasher& hasher, Sha256Context& ctx, Halves& halves,
               bool verifying) {
  const int64_t got = read_run(
      s, run.start, run.end,
      [&](uint64_t) {
        hasher.wait();  // the half it read last is free once it is done
        return halves.half[halves.next];
      },
      [&](const unsigned char* at, size_t n) {
        hasher.update(&ctx, at, n);
        halves.next ^= 1;
      });
  const int read_errno = errno;
  hasher.wait();
  if (got == -2) return -1;
  if (got < 0) {
    print_line(s.hooks(), stderr, "%s: cannot %s %s: %s\n", program_name,
               verifying ? "re-read" : "read", s.path(), strerror(read_errno));
    return -1;
  }
  if (static_cast<uint64_t>(got) != run.end - run.start) {
    if (!verifying) {
      report_short_read(s, run.start + static_cast<uint64_t>(got));
      return -1;
    }
    s.mark_foreign();
    print_line(s.hooks(), stderr, "%s: %s changed size during verification; refusing\n",
               program_name, s.path());
    return -1;
  }
  return 0;
}

// The digest of the whole file as it is now (holes as zeros), read from the
// start on the session's descriptor, its data runs only, one piece hashed
// while the next is read: two pieces of memory. The verification's read
// (`verifying`) and the read that compares a file with its record before
// anything is written; each has its own messages. Fills `out`; prints its
// own diagnostic and returns -1 on failure.
int digest_file(Session& s, uint64_t size, HoleMemo& memo, bool verifying,
                char out[SHA256_HEX_SIZE]) {
  const size_t check_piece = static_cast<size_t>(std::min<uint64_t>(size, refresh_piece_bytes));
  const size_t check_size = 2 * check_piece;
  MallocPtr<> check(::malloc(check_size ? check_size : 1));
  if (!check) {
    print_line(s.hooks(), stderr, "%s: out of memory %s %s\n", program_name,
               verifying ? "verifying" : "reading", s.path());
    return -1;
  }
  Hasher hasher;
  Sha256Context ctx;
  sha256_init(&ctx);
  Halves halves{{check.get(), check.get() + check_piece}};
  std::vector<Span> runs;
  uint64_t done = 0;
  // The windows of this read only find the runs.
  Found found;
  while ((found = next_window(s.fd(), done, size, refresh_window_bytes, runs)) == Found::DATA) {
    for (const Span& run : runs) {
      hasher.zeros(&ctx, done, run.start - done, &memo);
      holes_passed(s, run.start - done);
      if (digest_run(s, run, hasher, ctx, halves, verifying) != 0) return -1;
      done = run.end;
    }
  }
  if (found == Found::FAILED) {
    print_line(s.hooks(), stderr, "%s: cannot %s %s: %s\n", program_name,
               verifying ? "re-read" : "read", s.path(), strerror(errno));
    return -1;
  }
  if (check_no_more_data(s, done, size, verifying) != 0) return -1;
  hasher.zeros(&ctx, done, size - done, &memo);
  holes_passed(s, size - done);
  hasher.wait();
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_final(&ctx, digest);
  sha256_render_hex(digest, out);
  return 0;
}

// What the first read must pass before the refresh writes: the digest of
// the whole file must not speak of a silent change against `record` (null:
// nothing to compare), and with `read_twice` each window must read the same
// a second time, from the medium.
struct FirstReadChecks {
  const RefreshRecord* record = nullptr;
  bool read_twice = false;
};

// `digest` of the file as the refresh read it, against the record it must
// not contradict (null: none). Prints the report and returns -1 on a silent
// change.
int check_with_record(Session& s, const RefreshRecord* record, const char* digest) {
  if (!record || record_compare(record, s.original(), digest) != RECORD_SILENT_CHANGE) return 0;
  hooks_before_line(s.hooks());
  report_silent_change(s.path(), *record, digest);
  return -1;
}

// Reads the window just read into `buf` a second time, its cached pages
// dropped first so that the bytes come from the medium again, a piece at a
// time into `again` (room for a piece), and compares. Prints its own
// diagnostic and returns -1 when a read fails or the two reads differ.
int read_window_again(Session& s, const std::vector<Span>& runs, const unsigned char* buf,
                      unsigned char* again) {
  const uint64_t base = runs.front().start;
  // Clean pages go; advice only, as for the passes.
  (void)::posix_fadvise(s.fd(), static_cast<off_t>(base), static_cast<off_t>(window_length(runs)),
                        POSIX_FADV_DONTNEED);
  for (const Span& run : runs) {
    bool same = true;
    const unsigned char* first = buf + (run.start - base);  // the run as first read
    uint64_t compared = 0;  // pieces arrive in order, each where the last one ended
    const int64_t got = read_run(
        s, run.start, run.end, [&](uint64_t) { return again; },
        [&](const unsigned char* at, size_t n) {
          same = same && memcmp(at, first + compared, n) == 0;
          compared += n;
        });
    if (got == -2) return -1;
    if (got < 0) {
      print_line(s.hooks(), stderr, "%s: cannot read %s: %s\n", program_name, s.path(),
                 strerror(errno));
      return -1;
    }
    if (!same || static_cast<uint64_t>(got) != run.end - run.start) {
      hooks_before_line(s.hooks());
      report_read_twice(s.path());
      return -1;
    }
  }
  return 0;
}

// The first read and the passes, window by window: each window is read,
// handed to the hasher for the digest of the whole file (holes as zeros),
// and rewritten once per pass while the hasher works. `bufs` have room for
// a window each (one is read while the hasher takes in the other; the same
// buffer twice for a file of one window). With a record to compare with, the digest of the whole
// file is known before the first write: a file of one window has it once that window is read, a
// larger one is read through once first. Fills `before`; prints its own diagnostic and returns -1
// on failure.
int read_and_rewrite(Session& s, int passes, uint64_t size, unsigned char* const bufs[2],
                     size_t window, HoleMemo& memo, const FirstReadChecks& checks,
                     struct stat& expected, char before[SHA256_HEX_SIZE]) {
  const bool one_window = size <= window;
  if (checks.record && !one_window) {
    HoleMemo first_memo(size);
    if (digest_file(s, size, first_memo, false, before) != 0 ||
        check_with_record(s, checks.record, before) != 0) {
      return -1;
    }
  }
  MallocPtr<> again;
  if (checks.read_twice) {
    again.reset(static_cast<unsigned char*>(
        ::malloc(std::max<size_t>(1, std::min<size_t>(refresh_piece_bytes, window)))));
    if (!again) {
      print_line(s.hooks(), stderr, "%s: out of memory reading %s\n", program_name, s.path());
      return -1;
    }
  }
  Hasher hasher;
  Sha256Context ctx;
  sha256_init(&ctx);
  bool digested = false;  // `before` holds the digest of the whole file
  // The digest of the whole file once every byte of it is in `ctx`, and
  // its comparison with the record.
  auto finish_digest = [&](uint64_t from) {
    hasher.zeros(&ctx, from, size - from, &memo);
    hasher.wait();
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, digest);
    sha256_render_hex(digest, before);
    digested = true;
    return check_with_record(s, one_window ? checks.record : nullptr, before);
  };
  std::vector<Span> runs;
  uint64_t done = 0;  // the file digested up to here
  int cur = 0;        // the buffer of this window; the hasher may still read the other
  Found found = find_window(s, 0, size, window, runs);
  while (found == Found::DATA) {
    unsigned char* buf = bufs[cur];
    // Its holes are read as zeros and rewritten by no pass.
    holes_passed(s, (runs.back().end - done - run_bytes(runs)) * static_cast<uint64_t>(passes + 1));
    if (read_window(s, runs, buf, expected) != 0) return -1;
    if (checks.read_twice && read_window_again(s, runs, buf, again.get()) != 0) return -1;
    hasher.update_after_hole(&ctx, done, runs.front().start - done, &memo, buf,
                             static_cast<size_t>(window_length(runs)));
    if (checks.record && one_window) {
      holes_passed(s, (size - runs.back().end) * static_cast<uint64_t>(passes + 1));
      if (finish_digest(runs.back().end) != 0) return -1;
    }
    for (int pass = 1; pass <= passes; ++pass) {
      if (rewrite_window(s, runs, buf, size, expected) != 0) return -1;
    }
    done = runs.back().end;
    found = find_window(s, done, size, window, runs);
    cur ^= 1;
  }
  if (found == Found::FAILED) return -1;
  if (check_no_more_data(s, done, size, false) != 0) return -1;
  if (digested) return 0;
  holes_passed(s, (size - done) * static_cast<uint64_t>(passes + 1));
  if (done == 0) {
    // Nothing to read: the digest (of zeros) is whole before the passes,
    // and compared with a record once the file is seen as it was.
    if (checks.record && check_read_state(s, expected) != 0) return -1;
    if (finish_digest(0) != 0) return -1;
    return rewrite_no_data(s, passes, size, expected);
  }
  (void)finish_digest(done);  // a larger file was compared before its first write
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
  if (target_stat(s.target(), &named) != 0 || !same_inode(named, expected)) {
    report_modified(s.target());
    return -1;
  }
  return 0;
}

// Reads the file back on the same descriptor, its data runs only, digesting
// it (holes as zeros) piece by piece as it comes from the disk, one piece
// hashed while the next is read: two pieces of memory. Fills `after`;
// prints its own diagnostic and returns -1 on failure.
int verify(Session& s, uint64_t size, const struct stat& expected, HoleMemo& memo,
           char after[SHA256_HEX_SIZE]) {
  memo.stop_recording();
  if (check_before_verification(s, expected) != 0) return -1;
  return digest_file(s, size, memo, true, after);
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

// The checks that come before the file is opened: what it is, and that a
// walk's entry is still the file the walk saw. Prints its own diagnostic
// and returns -1 when the refresh must not go on.
int look_at(const Target& target, const struct stat* walk_seen, struct stat& st) {
  const char* path = target.path;
  if (target_stat(target, &st) != 0) {
    print_line(target.hooks, stderr, "%s: cannot stat %s: %s\n", program_name, path,
               strerror(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    print_line(target.hooks, stderr, "%s: skipping %s (not a regular file)\n", program_name, path);
    return -1;
  }
  if (st.st_size < 0) {
    print_line(target.hooks, stderr, "%s: %s has a negative size; refusing\n", program_name, path);
    return -1;
  }
  if (walk_seen && !same_inode(*walk_seen, st)) {
    report_modified(target);
    return -1;
  }
  if (const int signo = stop_signal()) {
    report_stopped(target, signo);
    return -1;
  }
  return 0;
}

// The file's record as the refresh found it, and what it asks of the
// first read.
struct RecordInHand {
  bool write = false;  // a verified refresh stores a new record
  RefreshRecord record{};
  FirstReadChecks checks;
};

// Reads the record of the file open in `s` (status `opened`, taken with the
// lease held) as the run's options say, and decides what it asks: the
// digest compared with it before the first write, unless --accept; each
// window read twice with --read-twice where there is no digest to compare
// with; with --older-than, the file skipped when it is not due. Returns 0
// to go on, 1 when the file is skipped (its line printed), -1 when the
// record cannot be read (reported).
int take_record(Session& s, const struct stat& opened, RefreshMemory& memory, RecordInHand& rec) {
  const RecordOptions* options = s.hooks().record;
  if (!options) return 0;
  rec.checks.read_twice = options->read_twice;
  if (!options->records) return 0;
  const RecordReadResult found = record_read(s.fd(), &rec.record);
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
  if (found != RECORD_FOUND) return 0;
  if (options->older_than > 0 &&
      !record_refresh_due(&rec.record, opened, time(nullptr), options->older_than)) {
    hooks_before_line(s.hooks());
    print_skipped_recent(s.path(), rec.record);
    return 1;
  }
  // Compared with the record's own digest, a record that still describes
  // the file (size and modification time) matches; any other is out of
  // date and has nothing to say about the bytes.
  const bool describes = record_compare(&rec.record, opened, rec.record.sha256) == RECORD_MATCHES;
  if (describes && !options->accept) {
    rec.checks.record = &rec.record;
    rec.checks.read_twice = false;  // the digest tells a misread
  }
  return 0;
}

// After a verified refresh, with the times put back: the record of what
// was verified (`digest`, the file's size and modification time as they
// are now, the time now). A record that cannot be stored fails nothing:
// `suffix` (RECORD_SUFFIX_SIZE bytes) gets the end of the success line
// that says so; a file system without user attributes gets the note.
void store_record(Session& s, const RecordInHand& rec, const char* digest, RefreshMemory& memory,
                  char* suffix) {
  if (!rec.write) return;
  (void)s.restore_privileges();
  s.restore_times();
  struct stat now;
  if (::fstat(s.fd(), &now) != 0) {
    record_no_record_suffix(errno, suffix, RECORD_SUFFIX_SIZE);
    return;
  }
  switch (record_write(s.fd(), record_make(digest, now, time(nullptr)))) {
    case RECORD_WRITTEN:
      return;
    case RECORD_WRITE_FAILED:
      record_no_record_suffix(errno, suffix, RECORD_SUFFIX_SIZE);
      return;
    case RECORD_NOT_SUPPORTED:
      hooks_before_line(s.hooks());
      note_records_unsupported(s.path(), &memory.records);
      return;
  }
}

int refresh(const Target& target, int passes, const struct stat* walk_seen, RefreshMemory& memory) {
  const char* path = target.path;
  struct stat st;
  if (look_at(target, walk_seen, st) != 0) return -1;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  ProgressOfFile progress(target.hooks, path, st.st_size, passes);
  const size_t window = std::max<size_t>(refresh_window_bytes, 1);
  // Two windows of memory, whatever the file's size (one is read while the
  // hasher takes the other in); a file no larger than a window is held
  // whole, once.
  const size_t buf_size = static_cast<size_t>(std::min<uint64_t>(size, window));
  MallocPtr<> buf(::malloc(buf_size ? buf_size : 1));
  MallocPtr<> other(size > window ? ::malloc(window) : nullptr);
  if (!buf || (size > window && !other)) {
    print_line(target.hooks, stderr, "%s: out of memory reading %s\n", program_name, path);
    return -1;
  }
  Session s(target, st);
  if (s.open() != 0 || s.put_back_kept(st) != 0 || s.save_privileges() != 0 || s.lease(memory) != 0)
    return -1;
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
  char before[SHA256_HEX_SIZE];
  struct stat expected = st;
  HoleMemo memo(size);
  unsigned char* const bufs[2] = {buf.get(), other ? other.get() : buf.get()};
  if (read_and_rewrite(s, passes, size, bufs, window, memo, rec.checks, expected, before) != 0)
    return -1;
  // Every pass is written; only the digest is needed now.
  buf.reset();
  other.reset();

  char after[SHA256_HEX_SIZE];
  if (verify(s, size, expected, memo, after) != 0) return -1;
  const bool unchanged = strcmp(before, after) == 0;
  if (!unchanged) s.mark_foreign();  // the change and its times are another process's
  char suffix[RECORD_SUFFIX_SIZE] = "";
  if (unchanged) store_record(s, rec, before, memory, suffix);
  if (s.finish() != 0) {
    print_line(target.hooks, stderr, "%s: close failed on %s: %s\n", program_name, path,
               strerror(errno));
    return -1;
  }
  if (unchanged) {
    print_line(target.hooks, stdout, "%s: %lld bytes, %d pass%s, sha256 %s, verified unchanged%s\n",
               path, static_cast<long long>(st.st_size), passes, passes == 1 ? "" : "es", before,
               suffix);
    return 0;
  }
  print_line(target.hooks, stderr,
             "%s: %s CONTENT CHANGED during refresh!\n  sha256 before: %s\n  sha256 after:  %s\n",
             program_name, path, before, after);
  return -1;
}
}  // namespace

int refresh_file(const char* path, int passes, const RefreshHooks& hooks) {
  RefreshMemory memory;
  const std::string shown = quote_name(path);
  return refresh(Target{AT_FDCWD, path, shown.c_str(), true, hooks}, passes, nullptr, memory);
}

int refresh_walk_entry(int dir_fd, const char* name, const char* path, int passes,
                       const struct stat& seen, RefreshMemory& memory, const RefreshHooks& hooks) {
  return refresh(Target{dir_fd, name, path, false, hooks}, passes, &seen, memory);
}

}  // namespace dunor
