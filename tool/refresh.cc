// The single-file refresh: open once, lease, read, digest, rewrite in place
// once per pass, put back what the writes took, drop the cached pages,
// read back on the same descriptor, compare digests.
//
// The steps and their messages follow the tool's documented contract one by
// one; each message is printed where its step fails. A Session owns the
// descriptor and everything the refresh must undo on its way out, whatever
// the way: it puts back the privileges the writes stripped and the times
// the reads and writes moved, then releases the lease and closes. Nothing is
// put back on a file that another process is seen to have changed: its
// times and bits are then that process's trace.
//
// Each read and write moves at most a piece (refresh_piece_bytes) per call,
// and before every piece the refresh asks whether it may go on: no stop
// signal received, the lease still held, and, before a write, the file
// still of the size read. Hashing, the refresh's main cost on a fast disk,
// runs on a helper thread while the calling thread does the file calls: the
// first digest while the passes write and sync, the verification digest a
// piece behind the read, which holds two pieces instead of a second copy of
// the file. The helper touches nothing but the bytes it hashes and the
// digest it fills; every file call, message and count stays on the calling
// thread.
#include "refresh.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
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
#include <vector>

#include "names.h"
#include "stop.h"
#include "support/guard.h"
#include "support/sha256.h"
#include "support/support.h"

namespace dunor {

size_t refresh_piece_bytes = REFRESH_PIECE_BYTES;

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

// The part of a file's status whose change means someone else wrote it or
// put another file in its place.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

bool has_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

bool in_group(gid_t gid) {
  if (getegid() == gid) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

constexpr const char* CAPABILITY_XATTR = "security.capability";
constexpr mode_t ID_BITS = S_ISUID | S_ISGID;

// Faults the pages of a fresh buffer in at once, which costs far less than
// one fault per page during the read. Advice only.
void prefault(unsigned char* buf, size_t size) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(buf) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(buf) + size) & ~(page - 1);
  if (end > start)
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

// A helper thread for the CPU work that can overlap the calling thread's
// file calls: hashing, and faulting in the memory the next read will fill.
// One job at a time; a job touches only the bytes and the context or string
// it is given. wait() (and the destructor) return when the job is done; a
// job that gets no thread runs at once on the calling thread. The bytes a
// job reads must stay unchanged until then. Small jobs run at once.
class Helper {
 public:
  Helper() = default;
  ~Helper() { wait(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Absorbs `size` bytes at `data` into `ctx`, after the previous job.
  void update(Sha256Context* ctx, const unsigned char* data, size_t size) {
    start({UPDATE, ctx, data, size, nullptr});
  }
  // sha256_hex of `size` bytes at `data`, into `out`.
  void hex(const unsigned char* data, size_t size, char* out) {
    start({HEX, nullptr, data, size, out});
  }
  // prefault of `size` bytes at `data`.
  void prefault(unsigned char* data, size_t size) {
    start({PREFAULT, nullptr, data, size, nullptr});
  }
  void wait() {
    if (running_) pthread_join(thread_, nullptr);
    running_ = false;
  }

 private:
  enum Kind { UPDATE, HEX, PREFAULT };
  struct Job {
    Kind kind;
    Sha256Context* ctx;
    const unsigned char* data;
    size_t size;
    char* hex_out;
    void run() const {
      switch (kind) {
        case UPDATE:
          sha256_update(ctx, data, size);
          break;
        case HEX:
          sha256_hex(data, size, hex_out);
          break;
        case PREFAULT:
          dunor::prefault(const_cast<unsigned char*>(data), size);
          break;
      }
    }
  };
  static void* run(void* self) {
    static_cast<Helper*>(self)->job_.run();
    return nullptr;
  }
  void start(const Job& job) {
    // Below this, a job costs less than starting a thread for it.
    constexpr size_t WORTH_A_THREAD = size_t{64} << 10;
    wait();
    job_ = job;
    running_ = job.size >= WORTH_A_THREAD && pthread_create(&thread_, nullptr, run, this) == 0;
    if (!running_) job_.run();
  }

  Job job_{};
  pthread_t thread_{};
  bool running_ = false;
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

  // Opens the file read and write. When that fails, a read-only open tells
  // which of the two messages is the true one; nothing is read either way.
  int open() {
    fd_ = target_open(target_, O_RDWR);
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
    if (!read_ && !wrote_) return;
    const struct timespec times[2] = {original_.st_atim,
                                      wrote_ ? original_.st_mtim : timespec{0, UTIME_OMIT}};
    (void)::futimens(fd(), times);
  }

  // The file's size is not the size read: only another process changes it.
  void report_size_changed() {
    mark_foreign();
    print_line(hooks(), stderr, "%s: %s changed size during refresh; refusing\n", program_name,
               path());
  }

  void mark_read() { read_ = true; }
  void mark_written() { wrote_ = stripped_ = true; }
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
    if (!foreign_) {
      (void)restore_privileges();
      restore_times();
    }
    if (leased_) (void)::fcntl(fd(), F_SETLEASE, F_UNLCK);
    leased_ = false;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  Target target_;
  struct stat original_;
  int fd_ = -1;
  std::vector<char> caps_;  // security.capability as it was; empty: none
  bool leased_ = false;
  bool read_ = false;      // a read touched the file
  bool wrote_ = false;     // a write touched the file
  bool stripped_ = false;  // written since the privileges were last put back
  bool foreign_ = false;
};

// Reads from the descriptor's position until `size` bytes have arrived or
// the file ends, a piece per call, retrying interrupted calls, asking the
// session before every piece. Never asks for more than `size` bytes in all,
// so a file that grew is read only up to the size it had. `land(got)` names
// where the piece that starts at file offset `got` goes (room for a piece),
// and `arrived(at, n)` is told of every piece that came. Returns the count
// read; -1 with errno from a failed read; -2 when the session said no (its
// message printed).
template <typename Land, typename Arrived>
ssize_t read_pieces(Session& s, size_t size, Land land, Arrived arrived) {
  const size_t piece = refresh_piece_bytes;
  size_t got = 0;
  while (got < size) {
    if (s.may_go_on() != 0) return -2;
    unsigned char* at = land(got);
    s.mark_read();
    ssize_t n = ::read(s.fd(), at, call_bytes(s.hooks(), std::min(piece, size - got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    hooks_moved(s.hooks(), static_cast<uint64_t>(n));
    arrived(at, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Reads the whole file into `content` (room for `size` bytes) and checks
// that it is still the file stat'ed. Prints its own diagnostic and returns
// -1 on failure.
int read_content(Session& s, unsigned char* content, size_t size) {
  // The helper faults in the piece after the one being read.
  Helper helper;
  const size_t piece = refresh_piece_bytes;
  prefault(content, std::min(size, piece));
  const ssize_t got = read_pieces(
      s, size,
      [&](size_t offset) {
        helper.wait();
        if (offset + piece < size) {
          helper.prefault(content + offset + piece, std::min(piece, size - offset - piece));
        }
        return content + offset;
      },
      [](const unsigned char*, size_t) {});
  if (got == -2) return -1;
  if (got < 0) {
    print_line(s.hooks(), stderr, "%s: cannot read %s: %s\n", program_name, s.path(),
               strerror(errno));
    return -1;
  }
  if (static_cast<size_t>(got) != size) {
    s.mark_foreign();
    print_line(s.hooks(), stderr,
               "%s: %s changed size while reading (%zu of %lld bytes); refusing to refresh a "
               "moving target\n",
               program_name, s.path(), static_cast<size_t>(got),
               static_cast<long long>(s.original().st_size));
    return -1;
  }
  // Taken after the read, so that a write landing in the part already read
  // is seen too (where no lease keeps writers out).
  struct stat read_state;
  if (::fstat(s.fd(), &read_state) != 0 || !same_file_state(read_state, s.original())) {
    s.mark_foreign();
    report_modified(s.target());
    return -1;
  }
  return 0;
}

// Writes all `size` bytes at offsets 0 to size - 1, a piece per call. The
// seek before every write places each write from the start of the file,
// whatever a short write left the descriptor's position at; before every
// write the session must agree and the file must still have `size` bytes.
// A write that returns 0 for a non-empty request would repeat forever; it
// counts as an I/O error. Prints its own diagnostic and returns -1 on
// failure.
int write_content(Session& s, const unsigned char* buf, size_t size) {
  size_t written = 0;
  while (written < size) {
    if (s.may_go_on() != 0) return -1;
    struct stat now;
    if (::fstat(s.fd(), &now) != 0) {
      print_line(s.hooks(), stderr, "%s: cannot stat %s: %s\n", program_name, s.path(),
                 strerror(errno));
      return -1;
    }
    if (now.st_size < 0 || static_cast<unsigned long long>(now.st_size) != size) {
      s.report_size_changed();
      return -1;
    }
    if (::lseek(s.fd(), static_cast<off_t>(written), SEEK_SET) < 0) {
      if (errno == EINTR) continue;
      print_line(s.hooks(), stderr, "%s: cannot write %s: %s\n", program_name, s.path(),
                 strerror(errno));
      return -1;
    }
    s.mark_written();
    ssize_t n = ::write(s.fd(), buf + written,
                        call_bytes(s.hooks(), std::min(refresh_piece_bytes, size - written)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      print_line(s.hooks(), stderr, "%s: cannot write %s: %s\n", program_name, s.path(),
                 strerror(errno));
      return -1;
    }
    hooks_moved(s.hooks(), static_cast<uint64_t>(n));
    written += static_cast<size_t>(n);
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

// One rewrite pass. `expected` is the file's state as the refresh last saw
// or left it; on success it holds the state this pass left. Prints its own
// diagnostic and returns -1 on failure.
int rewrite_pass(Session& s, const unsigned char* content, size_t size, struct stat& expected) {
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
  if (write_content(s, content, size) != 0) return -1;
  if (s.restore_privileges() != 0) return -1;
  // Before the fsync, so that the times put back are on the disk too.
  s.restore_times();
  if (::fstat(s.fd(), &now) == 0) expected = now;
  if (::fsync(s.fd()) != 0) {
    print_line(s.hooks(), stderr, "%s: fsync failed on %s: %s\n", program_name, s.path(),
               strerror(errno));
    return -1;
  }
  // The pages are clean now; dropping them makes the next read of the file
  // go to the disk. Advice only: a failure changes nothing else.
  (void)::posix_fadvise(s.fd(), 0, 0, POSIX_FADV_DONTNEED);
  if (expected.st_size < 0 || static_cast<unsigned long long>(expected.st_size) != size) {
    s.report_size_changed();
    return -1;
  }
  return check_name(s, expected);
}

// Reads the file back from the start on the same descriptor, digesting it
// piece by piece as it comes from the disk, one piece hashed while the next
// is read: two pieces of memory, not a second copy of the file. The file
// must still be in the state the last pass left, under its name. Fills
// `after`; prints its own diagnostic and returns -1 on failure.
int verify(Session& s, size_t size, const struct stat& expected, char after[SHA256_HEX_SIZE]) {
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
  const size_t check_piece = std::min(size, refresh_piece_bytes);
  const size_t check_size = 2 * check_piece;
  MallocPtr<> check(::malloc(check_size ? check_size : 1));
  if (!check) {
    print_line(s.hooks(), stderr, "%s: out of memory verifying %s\n", program_name, s.path());
    return -1;
  }
  Sha256Context ctx;
  sha256_init(&ctx);
  if (size != 0) {
    while (::lseek(s.fd(), 0, SEEK_SET) < 0) {
      if (errno != EINTR) {
        print_line(s.hooks(), stderr, "%s: cannot re-read %s: %s\n", program_name, s.path(),
                   strerror(errno));
        return -1;
      }
    }
    Helper hasher;
    unsigned char* halves[2] = {check.get(), check.get() + check_piece};
    int next = 0;
    // A piece lands in the half the hasher is not reading.
    const ssize_t again = read_pieces(
        s, size, [&](size_t) { return halves[next]; },
        [&](const unsigned char* at, size_t n) {
          hasher.update(&ctx, at, n);
          next ^= 1;
        });
    const int read_errno = errno;
    hasher.wait();
    if (again == -2) return -1;
    if (again < 0) {
      print_line(s.hooks(), stderr, "%s: cannot re-read %s: %s\n", program_name, s.path(),
                 strerror(read_errno));
      return -1;
    }
    if (static_cast<size_t>(again) != size) {
      s.mark_foreign();
      print_line(s.hooks(), stderr, "%s: %s changed size during verification; refusing\n",
                 program_name, s.path());
      return -1;
    }
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_final(&ctx, digest);
  sha256_render_hex(digest, after);
  return 0;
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

int refresh(const Target& target, int passes, const struct stat* walk_seen, RefreshMemory& memory) {
  const char* path = target.path;
  struct stat st;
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
  const size_t size = static_cast<size_t>(st.st_size);
  ProgressOfFile progress(target.hooks, path, st.st_size, passes);

  MallocPtr<> content(::malloc(size ? size : 1));
  if (!content) {
    print_line(target.hooks, stderr, "%s: out of memory reading %s\n", program_name, path);
    return -1;
  }
  Session s(target, st);
  if (s.open() != 0 || s.save_privileges() != 0 || s.lease(memory) != 0) return -1;
  // Taken with the lease held: from here on nobody changes the file
  // unseen. It must still be the file stat'ed; its size and time are
  // checked once it has been read.
  struct stat opened;
  if (::fstat(s.fd(), &opened) != 0 || !same_inode(opened, st)) {
    s.mark_foreign();
    report_modified(target);
    return -1;
  }
  if (read_content(s, content.get(), size) != 0) return -1;

  // The digest of the bytes read is taken while the passes write them: the
  // content stays untouched until the digest is in.
  char before[SHA256_HEX_SIZE];
  struct stat expected = st;
  {
    Helper hasher;
    hasher.hex(content.get(), size, before);
    for (int pass = 1; pass <= passes; ++pass) {
      if (rewrite_pass(s, content.get(), size, expected) != 0) return -1;
    }
  }
  content.reset();  // every pass is written; only the digest is needed now

  char after[SHA256_HEX_SIZE];
  if (verify(s, size, expected, after) != 0) return -1;
  const bool unchanged = strcmp(before, after) == 0;
  if (!unchanged) s.mark_foreign();  // the change and its times are another process's
  if (s.finish() != 0) {
    print_line(target.hooks, stderr, "%s: close failed on %s: %s\n", program_name, path,
               strerror(errno));
    return -1;
  }
  if (unchanged) {
    print_line(target.hooks, stdout, "%s: %lld bytes, %d pass%s, sha256 %s, verified unchanged\n",
               path, static_cast<long long>(st.st_size), passes, passes == 1 ? "" : "es", before);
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
