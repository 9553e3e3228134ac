// The single-file refresh: read, digest, rewrite in place once per pass,
// drop the cached pages, read back, compare digests.
//
// The steps and their messages follow the tool's documented contract one by
// one; each message is printed where its step fails, and every early return
// releases what the step held through the guards (buffers, descriptors).
// Each read and write moves at most a piece (REFRESH_PIECE_BYTES) per call.
// Hashing, the refresh's main cost on a fast disk, runs on a helper thread
// while the calling thread does the file calls: the first digest while the
// passes write and sync, the verification digest a piece behind the read,
// which holds two pieces instead of a second copy of the file. The helper
// touches nothing but the bytes it hashes and the digest it fills; every
// file call, message and count stays on the calling thread. Digests, sizes
// and messages are those of the plain whole-file form.
//
// Three things go beyond the bare steps, because without them the tool would
// prove or keep less than it claims:
//  - after each pass's fsync the pass's pages are dropped from the page
//    cache (POSIX_FADV_DONTNEED on the synced descriptor), so the final read
//    comes from the disk and "verified unchanged" speaks about the medium;
//  - the identity of the file (device, inode, size, modification time) is
//    taken when it is read and checked on the read descriptor afterwards and
//    on every write descriptor before its pass writes, so another process's
//    write is refused rather than overwritten with the old bytes;
//  - the access and modification times are put back after each pass's
//    writes, and the access time after the verification read (best effort),
//    so backups that compare times do not see every refreshed file as
//    changed.
#include "refresh.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/guard.h"
#include "support/sha256.h"
#include "support/support.h"

namespace dunor {

size_t refresh_piece_bytes = REFRESH_PIECE_BYTES;

namespace {

// How the path is examined: the command line follows a symbolic link, a
// walk never does.
struct Access {
  int (*stat_fn)(const char*, struct stat*);
  int open_flags;  // added to O_RDONLY / O_WRONLY
};

constexpr Access FOLLOW{::stat, 0};
constexpr Access NO_FOLLOW{::lstat, O_NOFOLLOW};

// The part of a file's status whose change means someone else wrote it or
// put another file in its place.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void report_modified(const char* path) {
  fprintf(stderr, "%s: %s was modified by another process; refusing to overwrite it\n",
          program_name, path);
}

// Hex rendering of a finished digest, as sha256_hex renders it.
void render_hex(const uint8_t digest[SHA256_DIGEST_SIZE], char out[SHA256_HEX_SIZE]) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    out[2 * i] = DIGITS[digest[i] >> 4];
    out[2 * i + 1] = DIGITS[digest[i] & 0xF];
  }
  out[2 * SHA256_DIGEST_SIZE] = '\0';
}

// Reads until `size` bytes have arrived or the file ends, a piece per call,
// retrying interrupted calls. Never asks for more than `size` bytes in all,
// so a file that grew is read only up to the size it had. `land(got)` names
// where the piece that starts at file offset `got` goes (room for a piece),
// and `arrived(at, n)` is told of every piece that came. Returns the count
// read, or -1 with errno from the failed read.
template <typename Land, typename Arrived>
ssize_t read_pieces(int fd, size_t size, Land land, Arrived arrived) {
  const size_t piece = refresh_piece_bytes;
  size_t got = 0;
  while (got < size) {
    unsigned char* at = land(got);
    ssize_t n = ::read(fd, at, std::min(piece, size - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    arrived(at, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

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

// Writes all `size` bytes at offsets 0 to size - 1, a piece per call. The
// seek before every write places each write from the start of the file,
// whatever a short write left the descriptor's position at. A write that
// returns 0 for a non-empty request would repeat forever; it counts as an
// I/O error. Returns 0, or -1 with errno.
int write_all_at_zero(int fd, const unsigned char* buf, size_t size) {
  size_t written = 0;
  while (written < size) {
    if (::lseek(fd, static_cast<off_t>(written), SEEK_SET) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    ssize_t n = ::write(fd, buf + written, std::min(refresh_piece_bytes, size - written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

// One rewrite pass. `expected` is the file's state as the refresh last saw
// or left it; on success it holds the state this pass left. Prints its own
// diagnostic and returns -1 on failure.
int rewrite_pass(const char* path, const Access& how, const unsigned char* content, size_t size,
                 const struct stat& original, struct stat& expected) {
  FdGuard fd(::open(path, O_WRONLY | how.open_flags));
  if (fd.get() < 0) {
    fprintf(stderr, "%s: cannot open %s for writing: %s\n", program_name, path, strerror(errno));
    return -1;
  }
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) {
    fprintf(stderr, "%s: cannot stat %s: %s\n", program_name, path, strerror(errno));
    return -1;
  }
  if (!same_file_state(now, expected)) {
    report_modified(path);
    return -1;
  }
  if (write_all_at_zero(fd.get(), content, size) != 0) {
    fprintf(stderr, "%s: cannot write %s: %s\n", program_name, path, strerror(errno));
    return -1;
  }
  // Best effort: a file the caller may write but does not own refuses
  // explicit times, and the refresh goes on with the times the write set.
  const struct timespec times[2] = {original.st_atim, original.st_mtim};
  (void)::futimens(fd.get(), times);
  if (::fstat(fd.get(), &now) == 0) expected = now;
  if (::fsync(fd.get()) != 0) {
    fprintf(stderr, "%s: fsync failed on %s: %s\n", program_name, path, strerror(errno));
    return -1;
  }
  // The pages are clean now; dropping them makes the next read of the file
  // go to the disk. Advice only: a failure changes nothing else.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  if (fd.close_now() != 0) {
    fprintf(stderr, "%s: close failed on %s: %s\n", program_name, path, strerror(errno));
    return -1;
  }
  struct stat after;
  if (how.stat_fn(path, &after) != 0 || after.st_size < 0 ||
      static_cast<unsigned long long>(after.st_size) != size) {
    fprintf(stderr, "%s: %s changed size during refresh; refusing\n", program_name, path);
    return -1;
  }
  return 0;
}

int refresh(const char* path, int passes, const Access& how, const struct stat* walk_seen) {
  struct stat st;
  if (how.stat_fn(path, &st) != 0) {
    fprintf(stderr, "%s: cannot stat %s: %s\n", program_name, path, strerror(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "%s: skipping %s (not a regular file)\n", program_name, path);
    return -1;
  }
  if (st.st_size < 0) {
    fprintf(stderr, "%s: %s has a negative size; refusing\n", program_name, path);
    return -1;
  }
  if (walk_seen && (walk_seen->st_dev != st.st_dev || walk_seen->st_ino != st.st_ino)) {
    report_modified(path);
    return -1;
  }
  const long long size_ll = st.st_size;
  const size_t size = static_cast<size_t>(st.st_size);

  MallocPtr<> content(::malloc(size ? size : 1));
  if (!content) {
    fprintf(stderr, "%s: out of memory reading %s\n", program_name, path);
    return -1;
  }
  struct stat read_state;
  ssize_t got;
  {
    FdGuard fd(::open(path, O_RDONLY | how.open_flags));
    if (fd.get() < 0) {
      fprintf(stderr, "%s: cannot open %s: %s\n", program_name, path, strerror(errno));
      return -1;
    }
    // The helper faults in the piece after the one being read.
    Helper helper;
    const size_t piece = refresh_piece_bytes;
    prefault(content.get(), std::min(size, piece));
    got = read_pieces(
        fd.get(), size,
        [&](size_t offset) {
          helper.wait();
          if (offset + piece < size) {
            helper.prefault(content.get() + offset + piece, std::min(piece, size - offset - piece));
          }
          return content.get() + offset;
        },
        [](const unsigned char*, size_t) {});
    if (got < 0) {
      fprintf(stderr, "%s: cannot read %s: %s\n", program_name, path, strerror(errno));
      return -1;
    }
    // Taken on the read descriptor after the read, so that a write landing
    // in the part already read is seen too.
    if (::fstat(fd.get(), &read_state) != 0) read_state = {};
  }  // the read descriptor's close result is of no interest
  if (static_cast<size_t>(got) != size) {
    fprintf(stderr,
            "%s: %s changed size while reading (%zu of %lld bytes); refusing to refresh a "
            "moving target\n",
            program_name, path, static_cast<size_t>(got), size_ll);
    return -1;
  }
  if (!same_file_state(read_state, st)) {
    report_modified(path);
    return -1;
  }

  // The digest of the bytes read is taken while the passes write them: the
  // content stays untouched until the digest is in.
  char before[SHA256_HEX_SIZE];
  {
    Helper hasher;
    hasher.hex(content.get(), size, before);
    struct stat expected = st;
    for (int pass = 1; pass <= passes; ++pass) {
      if (rewrite_pass(path, how, content.get(), size, st, expected) != 0) return -1;
    }
  }

  content.reset();  // every pass is written; only the digest is needed now

  // The verification digests the file piece by piece as it comes back from
  // the disk, one piece hashed while the next is read: it needs two pieces
  // of memory, not a second copy of the file.
  const size_t check_piece = std::min(size, refresh_piece_bytes);
  const size_t check_size = 2 * check_piece;
  MallocPtr<> check(::malloc(check_size ? check_size : 1));
  if (!check) {
    fprintf(stderr, "%s: out of memory verifying %s\n", program_name, path);
    return -1;
  }
  Sha256Context ctx;
  sha256_init(&ctx);
  {
    FdGuard fd(::open(path, O_RDONLY | how.open_flags));
    if (fd.get() < 0) {
      fprintf(stderr, "%s: cannot re-open %s: %s\n", program_name, path, strerror(errno));
      return -1;
    }
    if (size != 0) {
      Helper hasher;
      unsigned char* halves[2] = {check.get(), check.get() + check_piece};
      int next = 0;
      // A piece lands in the half the hasher is not reading.
      ssize_t again = read_pieces(
          fd.get(), size, [&](size_t) { return halves[next]; },
          [&](const unsigned char* at, size_t n) {
            hasher.update(&ctx, at, n);
            next ^= 1;
          });
      const int read_errno = errno;
      hasher.wait();
      if (again < 0) {
        fprintf(stderr, "%s: cannot re-read %s: %s\n", program_name, path, strerror(read_errno));
        return -1;
      }
      // The verification read itself marks the file as accessed; the
      // access time it had is put back, best effort as after each pass.
      const struct timespec times[2] = {st.st_atim, {0, UTIME_OMIT}};
      (void)::futimens(fd.get(), times);
      fd.close_now();
      if (static_cast<size_t>(again) != size) {
        fprintf(stderr, "%s: %s changed size during verification; refusing\n", program_name, path);
        return -1;
      }
    }
  }
  check.reset();
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_final(&ctx, digest);
  char after[SHA256_HEX_SIZE];
  render_hex(digest, after);

  if (strcmp(before, after) == 0) {
    printf("%s: %lld bytes, %d pass%s, sha256 %s, verified unchanged\n", path, size_ll, passes,
           passes == 1 ? "" : "es", before);
    return 0;
  }
  fprintf(stderr,
          "%s: %s CONTENT CHANGED during refresh!\n  sha256 before: %s\n  sha256 after:  %s\n",
          program_name, path, before, after);
  return -1;
}

}  // namespace

int refresh_file(const char* path, int passes) {
  return refresh(path, passes, FOLLOW, nullptr);
}

int refresh_walk_entry(const char* path, int passes, const struct stat& seen) {
  return refresh(path, passes, NO_FOLLOW, &seen);
}

}  // namespace dunor
