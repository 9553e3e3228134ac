// A preloadable fault-injection shim for the file calls of one path.
//
// Loaded with LD_PRELOAD into a real run of a program, it stands between the
// program and the C library for open, read, write, lseek, fsync, close,
// fstat, stat, lstat, posix_fadvise and futimens (with their 64-bit,
// fortified and older versioned entry points). Calls that concern the
// watched path (opens and stats by name, the rest by a descriptor opened on
// that path) are counted per kind, and chosen calls are made to fail, to
// come up short, or to meet a change that "another process" makes to the
// file at that moment. The program itself knows nothing of it.
//
// Configuration, all by environment variables of the shim's own:
//   DUNOR_FAULT_PATH  the watched path, exactly as the program passes it.
//   DUNOR_FAULTS      comma-separated rules KIND:N:ACTION[@after]: the Nth
//                     call (from 1) of KIND on the path meets ACTION.
//     KIND   open read write lseek fsync close fstat stat lstat fadvise futimens
//     ACTION fail=ERR     return -1 with errno ERR (EIO, EINTR, ENOSPC, EACCES,
//                         EPERM, ENOMEM, EAGAIN, EINVAL or a number) without making the
//                         call; a failing close still closes the descriptor
//            short=K      read or write at most K bytes in this call
//            zero         return 0 without making the call (read or write)
//            negative     the status a stat call returns shows a size of -1
//            shrink=K     another process truncates the file to K bytes
//            grow=K       another process appends K bytes 'G'
//            poke=OFF     another process inverts the byte at offset OFF
//            symlink=T    another process puts a symbolic link to T in the
//                         file's place
//            replace      another process puts a copy of the file (a new
//                         inode with the same bytes) in its place
//     The changes happen just before the call, or just after it with @after.
//   DUNOR_FAULT_LOG   optional: a file that receives one line per watched
//                     call, e.g. "open WRONLY", "lseek 0 SET = 0",
//                     "write 100 = 100", "fsync = 0".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Kind { OPEN, READ, WRITE, LSEEK, FSYNC, CLOSE, FSTAT, STAT, LSTAT, FADVISE, FUTIMENS, KINDS };
constexpr const char* KIND_NAMES[KINDS] = {"open",  "read", "write", "lseek",   "fsync",   "close",
                                           "fstat", "stat", "lstat", "fadvise", "futimens"};

enum Action { NONE, FAIL, SHORT, ZERO, NEGATIVE, SHRINK, GROW, POKE, SYMLINK, REPLACE };

struct Rule {
  Kind kind;
  long call;
  Action action;
  long value;
  bool after;
  char target[512];
};

constexpr int MAX_RULES = 16;
constexpr int MAX_FDS = 4096;

struct Shim {
  bool ready = false;
  const char* path = nullptr;
  int log_fd = -1;
  Rule rules[MAX_RULES];
  int rule_count = 0;
  long counts[KINDS] = {};
  bool watched[MAX_FDS] = {};
};

Shim shim;

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using LseekFn = off_t (*)(int, off_t, int);
using IntFn = int (*)(int);
using FstatFn = int (*)(int, struct stat*);
using StatFn = int (*)(const char*, struct stat*);
using FadviseFn = int (*)(int, off_t, off_t, int);
using FutimensFn = int (*)(int, const struct timespec*);

OpenFn real_open() {
  static OpenFn f = real<OpenFn>("open");
  return f;
}
ReadFn real_read() {
  static ReadFn f = real<ReadFn>("read");
  return f;
}
WriteFn real_write() {
  static WriteFn f = real<WriteFn>("write");
  return f;
}
IntFn real_close() {
  static IntFn f = real<IntFn>("close");
  return f;
}

void die(const char* what) {
  const char prefix[] = "faultshim: bad configuration: ";
  (void)!::write(2, prefix, sizeof prefix - 1);
  (void)!::write(2, what, strlen(what));
  (void)!::write(2, "\n", 1);
  _exit(99);
}

long parse_errno(const char* s) {
  static const struct {
    const char* name;
    int value;
  } names[] = {{"EIO", EIO},       {"EINTR", EINTR},   {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
               {"EPERM", EPERM},   {"ENOMEM", ENOMEM}, {"EAGAIN", EAGAIN}, {"EBADF", EBADF},
               {"EDQUOT", EDQUOT}, {"EROFS", EROFS},   {"EINVAL", EINVAL}};
  for (const auto& n : names)
    if (strcmp(s, n.name) == 0) return n.value;
  char* end;
  long v = strtol(s, &end, 10);
  if (end == s || *end) die(s);
  return v;
}

// Parses one rule "KIND:N:ACTION[@after]" from [s, s + len).
void parse_rule(const char* s, size_t len) {
  if (shim.rule_count == MAX_RULES) die("too many rules");
  char text[600];
  if (len >= sizeof text) die("rule too long");
  memcpy(text, s, len);
  text[len] = '\0';
  Rule& r = shim.rules[shim.rule_count++];
  r = Rule{};
  char* after = strstr(text, "@after");
  if (after && after[6] == '\0') {
    r.after = true;
    *after = '\0';
  }
  char* colon1 = strchr(text, ':');
  if (!colon1) die(text);
  *colon1 = '\0';
  int kind = 0;
  while (kind < KINDS && strcmp(KIND_NAMES[kind], text) != 0) ++kind;
  if (kind == KINDS) die(text);
  r.kind = static_cast<Kind>(kind);
  char* end;
  r.call = strtol(colon1 + 1, &end, 10);
  if (end == colon1 + 1 || *end != ':' || r.call < 1) die(colon1 + 1);
  char* action = end + 1;
  char* eq = strchr(action, '=');
  const char* arg = eq ? eq + 1 : "";
  if (eq) *eq = '\0';
  auto number = [&]() {
    char* e;
    long v = strtol(arg, &e, 10);
    if (e == arg || *e || v < 0) die(arg);
    return v;
  };
  if (strcmp(action, "fail") == 0) {
    r.action = FAIL;
    r.value = parse_errno(arg);
  } else if (strcmp(action, "short") == 0) {
    r.action = SHORT;
    r.value = number();
  } else if (strcmp(action, "zero") == 0) {
    r.action = ZERO;
  } else if (strcmp(action, "negative") == 0) {
    r.action = NEGATIVE;
  } else if (strcmp(action, "shrink") == 0) {
    r.action = SHRINK;
    r.value = number();
  } else if (strcmp(action, "grow") == 0) {
    r.action = GROW;
    r.value = number();
  } else if (strcmp(action, "poke") == 0) {
    r.action = POKE;
    r.value = number();
  } else if (strcmp(action, "symlink") == 0) {
    r.action = SYMLINK;
    if (strlen(arg) >= sizeof r.target) die(arg);
    strcpy(r.target, arg);
  } else if (strcmp(action, "replace") == 0) {
    r.action = REPLACE;
  } else {
    die(action);
  }
}

void init() {
  if (shim.ready) return;
  shim.ready = true;
  shim.path = getenv("DUNOR_FAULT_PATH");
  if (const char* log = getenv("DUNOR_FAULT_LOG"); log && *log)
    shim.log_fd = real_open()(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char* rules = getenv("DUNOR_FAULTS");
  while (rules && *rules) {
    const char* comma = strchr(rules, ',');
    size_t len = comma ? static_cast<size_t>(comma - rules) : strlen(rules);
    if (len) parse_rule(rules, len);
    rules = comma ? comma + 1 : nullptr;
  }
}

bool is_path(const char* p) {
  init();
  return shim.path && p && strcmp(p, shim.path) == 0;
}

bool is_fd(int fd) {
  init();
  return fd >= 0 && fd < MAX_FDS && shim.watched[fd];
}

void log_line(const char* fmt, ...) {
  if (shim.log_fd < 0) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  (void)!real_write()(shim.log_fd, line, static_cast<size_t>(n));
}

// Counts a call of `kind` and returns the rule it meets, if any.
const Rule* count_call(Kind kind) {
  long n = ++shim.counts[kind];
  for (int i = 0; i < shim.rule_count; ++i)
    if (shim.rules[i].kind == kind && shim.rules[i].call == n) return &shim.rules[i];
  return nullptr;
}

// The other process's change to the watched file, made with calls of our
// own that the counts never see.
void change_file(const Rule& r) {
  const char* path = shim.path;
  switch (r.action) {
    case SHRINK:
      if (truncate(path, r.value) != 0) die("shrink failed");
      break;
    case GROW: {
      int fd = real_open()(path, O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) die("grow: open failed");
      char g[256];
      memset(g, 'G', sizeof g);
      for (long left = r.value; left > 0;) {
        size_t chunk = left < 256 ? static_cast<size_t>(left) : sizeof g;
        ssize_t w = real_write()(fd, g, chunk);
        if (w <= 0) die("grow: write failed");
        left -= w;
      }
      real_close()(fd);
      break;
    }
    case POKE: {
      int fd = real_open()(path, O_RDWR | O_CLOEXEC);
      if (fd < 0) die("poke: open failed");
      unsigned char b;
      if (pread(fd, &b, 1, r.value) != 1) die("poke: offset beyond the end");
      b ^= 0xFF;
      if (pwrite(fd, &b, 1, r.value) != 1) die("poke: write failed");
      real_close()(fd);
      break;
    }
    case SYMLINK: {
      char tmp[600];
      snprintf(tmp, sizeof tmp, "%s.faultshim-link", path);
      if (symlink(r.target, tmp) != 0 || rename(tmp, path) != 0) die("symlink failed");
      break;
    }
    case REPLACE: {
      char tmp[600];
      snprintf(tmp, sizeof tmp, "%s.faultshim-copy", path);
      int in = real_open()(path, O_RDONLY | O_CLOEXEC);
      int out = real_open()(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (in < 0 || out < 0) die("replace: open failed");
      char buf[65536];
      ssize_t n;
      while ((n = real_read()(in, buf, sizeof buf)) > 0)
        if (real_write()(out, buf, static_cast<size_t>(n)) != n) die("replace: write failed");
      struct stat st;
      if (fstat(in, &st) == 0) {
        fchmod(out, st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
      }
      real_close()(in);
      real_close()(out);
      if (rename(tmp, path) != 0) die("replace: rename failed");
      break;
    }
    default:
      break;
  }
}

bool is_change(const Rule* r) {
  return r && r->action >= SHRINK;
}

void before_call(const Rule* r) {
  if (is_change(r) && !r->after) change_file(*r);
}

void after_call(const Rule* r) {
  if (is_change(r) && r->after) change_file(*r);
}

// A rule that replaces the call: sets errno and returns true.
bool fails(const Rule* r) {
  if (r && r->action == FAIL) {
    errno = static_cast<int>(r->value);
    return true;
  }
  return false;
}

void flag_text(int flags, char* out, size_t size) {
  int acc = flags & O_ACCMODE;
  snprintf(out, size, "%s", acc == O_RDONLY ? "RDONLY" : acc == O_WRONLY ? "WRONLY" : "RDWR");
  static const struct {
    int bit;
    const char* name;
  } bits[] = {{O_CREAT, "CREAT"},   {O_TRUNC, "TRUNC"},       {O_APPEND, "APPEND"},
              {O_EXCL, "EXCL"},     {O_NOFOLLOW, "NOFOLLOW"}, {O_CLOEXEC, "CLOEXEC"},
              {O_DIRECT, "DIRECT"}, {O_SYNC, "SYNC"},         {O_NONBLOCK, "NONBLOCK"}};
  for (const auto& b : bits) {
    if ((flags & b.bit) == b.bit) {
      size_t used = strlen(out);
      snprintf(out + used, size - used, "|%s", b.name);
    }
  }
}

int do_open(const char* path, int flags, mode_t mode) {
  if (!is_path(path)) return real_open()(path, flags, mode);
  const Rule* r = count_call(OPEN);
  char text[128];
  flag_text(flags, text, sizeof text);
  before_call(r);
  int fd;
  if (fails(r)) {
    fd = -1;
  } else {
    fd = real_open()(path, flags, mode);
  }
  int saved = errno;
  if (fd >= 0 && fd < MAX_FDS) shim.watched[fd] = true;
  log_line(fd >= 0 ? "open %s" : "open %s = -1", text);
  after_call(r);
  errno = saved;
  return fd;
}

// A read or a write on a watched descriptor: `transfer` makes the real
// call with the count the rule leaves.
template <typename Transfer>
ssize_t watched_transfer(Kind kind, size_t count, Transfer transfer) {
  const Rule* r = count_call(kind);
  before_call(r);
  ssize_t n;
  if (fails(r)) {
    n = -1;
  } else if (r && r->action == ZERO) {
    n = 0;
  } else {
    size_t ask = count;
    if (r && r->action == SHORT && static_cast<size_t>(r->value) < ask)
      ask = static_cast<size_t>(r->value);
    n = transfer(ask);
  }
  int saved = errno;
  log_line("%s %zu = %zd", KIND_NAMES[kind], count, n);
  after_call(r);
  errno = saved;
  return n;
}

ssize_t do_read(int fd, void* buf, size_t count) {
  if (!is_fd(fd)) return real_read()(fd, buf, count);
  return watched_transfer(READ, count, [&](size_t ask) { return real_read()(fd, buf, ask); });
}

int stat_common(Kind kind, const char* path, struct stat* st) {
  static StatFn real_stat = real<StatFn>("stat");
  static StatFn real_lstat = real<StatFn>("lstat");
  StatFn call = kind == STAT ? real_stat : real_lstat;
  if (!is_path(path)) return call(path, st);
  const Rule* r = count_call(kind);
  before_call(r);
  int rc = fails(r) ? -1 : call(path, st);
  if (rc == 0 && r && r->action == NEGATIVE) st->st_size = -1;
  int saved = errno;
  log_line("%s = %d", KIND_NAMES[kind], rc);
  after_call(r);
  errno = saved;
  return rc;
}

int fstat_common(int fd, struct stat* st) {
  static FstatFn real_fstat = real<FstatFn>("fstat");
  if (!is_fd(fd)) return real_fstat(fd, st);
  const Rule* r = count_call(FSTAT);
  before_call(r);
  int rc = fails(r) ? -1 : real_fstat(fd, st);
  if (rc == 0 && r && r->action == NEGATIVE) st->st_size = -1;
  int saved = errno;
  log_line("fstat = %d", rc);
  after_call(r);
  errno = saved;
  return rc;
}

off_t lseek_common(int fd, off_t offset, int whence) {
  static LseekFn real_lseek = real<LseekFn>("lseek");
  if (!is_fd(fd)) return real_lseek(fd, offset, whence);
  const Rule* r = count_call(LSEEK);
  before_call(r);
  off_t rc = fails(r) ? -1 : real_lseek(fd, offset, whence);
  int saved = errno;
  log_line("lseek %lld %s = %lld", static_cast<long long>(offset),
           whence == SEEK_SET   ? "SET"
           : whence == SEEK_CUR ? "CUR"
                                : "END",
           static_cast<long long>(rc));
  after_call(r);
  errno = saved;
  return rc;
}

int fadvise_common(int fd, off_t offset, off_t len, int advice) {
  static FadviseFn real_fadvise = real<FadviseFn>("posix_fadvise");
  if (!is_fd(fd)) return real_fadvise(fd, offset, len, advice);
  const Rule* r = count_call(FADVISE);
  before_call(r);
  // posix_fadvise reports its error as the result, not in errno.
  int rc =
      (r && r->action == FAIL) ? static_cast<int>(r->value) : real_fadvise(fd, offset, len, advice);
  log_line("fadvise %lld %lld %s = %d", static_cast<long long>(offset), static_cast<long long>(len),
           advice == POSIX_FADV_DONTNEED ? "DONTNEED" : "OTHER", rc);
  after_call(r);
  return rc;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return do_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return do_open(path, flags, mode);
}

int __open_2(const char* path, int flags) {
  return do_open(path, flags, 0);
}
int __open64_2(const char* path, int flags) {
  return do_open(path, flags, 0);
}

ssize_t read(int fd, void* buf, size_t count) {
  return do_read(fd, buf, count);
}
ssize_t __read_chk(int fd, void* buf, size_t count, size_t) {
  return do_read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (!is_fd(fd)) return real_write()(fd, buf, count);
  return watched_transfer(WRITE, count, [&](size_t ask) { return real_write()(fd, buf, ask); });
}

off_t lseek(int fd, off_t offset, int whence) {
  return lseek_common(fd, offset, whence);
}
off_t lseek64(int fd, off_t offset, int whence) {
  return lseek_common(fd, offset, whence);
}

int fsync(int fd) {
  static IntFn real_fsync = real<IntFn>("fsync");
  if (!is_fd(fd)) return real_fsync(fd);
  const Rule* r = count_call(FSYNC);
  before_call(r);
  int rc = fails(r) ? -1 : real_fsync(fd);
  int saved = errno;
  log_line("fsync = %d", rc);
  after_call(r);
  errno = saved;
  return rc;
}

int close(int fd) {
  if (!is_fd(fd)) return real_close()(fd);
  const Rule* r = count_call(CLOSE);
  before_call(r);
  // The descriptor is released even when the close reports an error, as
  // the kernel does.
  int rc = real_close()(fd);
  shim.watched[fd] = false;
  if (fails(r)) rc = -1;
  int saved = errno;
  log_line("close = %d", rc);
  after_call(r);
  errno = saved;
  return rc;
}

int fstat(int fd, struct stat* st) {
  return fstat_common(fd, st);
}
int fstat64(int fd, struct stat64* st) {
  return fstat_common(fd, reinterpret_cast<struct stat*>(st));
}
int stat(const char* path, struct stat* st) {
  return stat_common(STAT, path, st);
}
int stat64(const char* path, struct stat64* st) {
  return stat_common(STAT, path, reinterpret_cast<struct stat*>(st));
}
int lstat(const char* path, struct stat* st) {
  return stat_common(LSTAT, path, st);
}
int lstat64(const char* path, struct stat64* st) {
  return stat_common(LSTAT, path, reinterpret_cast<struct stat*>(st));
}

// The entry points of programs built against a C library older than 2.33,
// which called the versioned forms; the structure is the same on x86-64.
int __xstat(int, const char* path, struct stat* st) {
  return stat_common(STAT, path, st);
}
int __xstat64(int, const char* path, struct stat64* st) {
  return stat_common(STAT, path, reinterpret_cast<struct stat*>(st));
}
int __lxstat(int, const char* path, struct stat* st) {
  return stat_common(LSTAT, path, st);
}
int __lxstat64(int, const char* path, struct stat64* st) {
  return stat_common(LSTAT, path, reinterpret_cast<struct stat*>(st));
}
int __fxstat(int, int fd, struct stat* st) {
  return fstat_common(fd, st);
}
int __fxstat64(int, int fd, struct stat64* st) {
  return fstat_common(fd, reinterpret_cast<struct stat*>(st));
}

int posix_fadvise(int fd, off_t offset, off_t len, int advice) {
  return fadvise_common(fd, offset, len, advice);
}
int posix_fadvise64(int fd, off_t offset, off_t len, int advice) {
  return fadvise_common(fd, offset, len, advice);
}

int futimens(int fd, const struct timespec times[2]) {
  static FutimensFn real_futimens = real<FutimensFn>("futimens");
  if (!is_fd(fd)) return real_futimens(fd, times);
  const Rule* r = count_call(FUTIMENS);
  before_call(r);
  int rc = fails(r) ? -1 : real_futimens(fd, times);
  int saved = errno;
  log_line("futimens = %d", rc);
  after_call(r);
  errno = saved;
  return rc;
}

}  // extern "C"
