// A preloadable fault-injection shim for the file calls of one path.
//
// Loaded with LD_PRELOAD into a real run of a program, it stands between the
// program and the C library for open, openat, read, pread, write, pwrite,
// lseek (SEEK_DATA and SEEK_HOLE counted apart from the rest), fsync,
// close, fstat, stat, lstat, fstatat, posix_fadvise, futimens, fcntl,
// fchmod, fgetxattr, fsetxattr, readdir and closedir (with their 64-bit,
// fortified and older versioned entry points). The watched path may be a
// directory: its opens, stats and the reads of its listing (readdir on a
// stream over a descriptor opened on it) are watched as a file's calls are.
// Calls that concern the watched path (opens and
// stats by name, relative to a directory descriptor too, the rest by a
// descriptor opened on that path) are counted per kind, and chosen calls are
// made to fail, to come up short, or to meet a change that another process
// makes to the file at that moment. The program itself knows nothing of it.
//
// An open with O_PATH by name is a look, counted and logged as its own kind
// ("look PATH|NOFOLLOW|CLOEXEC"): it opens nothing. Its descriptor is
// watched like any other (its fstat and close are counted as such), and an
// open of its link, "/proc/self/fd/N", counts as an open of the path and
// is logged with " through /proc/self/fd" after its flags.
//
// The other process is real: a child forked at that call makes the change
// with calls of its own. Where the program holds a lease on the file, the
// child's open or truncation waits in the kernel until the program lets the
// lease go; the call goes on once the lease is seen breaking (or the child
// has finished), so the program meets a broken lease at its next look, and
// the child's change lands after the program has let go. At exit the shim
// waits for its children.
//
// Configuration, all by environment variables of the shim's own:
//   DUNOR_FAULT_PATH  the watched path, exactly as the program passes it.
//   DUNOR_FAULTS      comma-separated rules KIND:N:ACTION[@after]: the Nth
//                     call (from 1) of KIND on the path meets ACTION; with
//                     KIND:N+:ACTION every call of KIND from the Nth on meets
//                     it (read:1+:flip=OFF: a misread that recurs, every read
//                     that covers OFF). Where two rules meet a call, the
//                     first given applies.
//     KIND   open read write lseek seekdata fsync close fstat stat lstat fadvise
//            futimens fcntl fchmod fgetxattr fsetxattr readdir look (openat
//            counts as open, or as look with O_PATH; fstatat as stat or lstat by
//            its flag, pread as read, pwrite as write, lseek with SEEK_DATA or
//            SEEK_HOLE as seekdata; readdir is each entry asked of a directory
//            stream, "." and ".." included, and fail=ERR makes it end the
//            listing with errno ERR, as the C library does when the kernel's
//            getdents64 fails)
//     ACTION fail=ERR     return -1 with errno ERR (EIO, EINTR, ENOSPC, EACCES,
//                         EPERM, ENOMEM, EAGAIN, EINVAL or a number) without making the
//                         call; a failing close still closes the descriptor
//            short=K      read or write at most K bytes in this call
//            zero         return 0 without making the call (read or write)
//            flip=OFF     this read returns the byte at file offset OFF inverted,
//                         when the read covers it; the file is not changed
//            negative     the status a stat call returns shows a size of -1
//            shrink=K     another process truncates the file to K bytes
//            grow=K       another process appends K bytes 'G'
//            poke=OFF     another process inverts the byte at offset OFF
//            symlink=T    another process puts a symbolic link to T in the
//                         file's place
//            replace      another process puts a copy of the file (a new
//                         inode with the same bytes) in its place
//            openw        another process opens the file for writing and
//                         closes it again
//            exec         another process runs DUNOR_FAULT_COMMAND with /bin/sh -c
//                         (on a watched directory too: it may remove it, move it,
//                         or put a link in its place)
//            wait         the other processes started so far finish first (the
//                         shim waits for them), so that none holds the file open
//     The changes happen just before the call, or just after it with @after.
//   DUNOR_FAULT_LOG   optional: a file that receives one line per watched
//                     call, e.g. "open WRONLY", "lseek 0 SET = 0",
//                     "lseek 0 DATA = 4096", "write 100 = 100",
//                     "pread 100 at 4096 = 100", "fsync = 0", "readdir NAME"
//                     (an entry the listing gave), "readdir = end" or
//                     "readdir = -1" (its end, or a failure).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Kind {
  OPEN,
  READ,
  WRITE,
  LSEEK,
  SEEKDATA,
  FSYNC,
  CLOSE,
  FSTAT,
  STAT,
  LSTAT,
  FADVISE,
  FUTIMENS,
  FCNTL,
  FCHMOD,
  FGETXATTR,
  FSETXATTR,
  READDIR,
  LOOK,
  KINDS
};
constexpr const char* KIND_NAMES[KINDS] = {"open",      "read",     "write", "lseek",  "seekdata",
                                           "fsync",     "close",    "fstat", "stat",   "lstat",
                                           "fadvise",   "futimens", "fcntl", "fchmod", "fgetxattr",
                                           "fsetxattr", "readdir",  "look"};

enum Action {
  NONE,
  FAIL,
  SHORT,
  ZERO,
  FLIP,
  NEGATIVE,
  WAIT,
  SHRINK,
  GROW,
  POKE,
  SYMLINK,
  REPLACE,
  OPENW,
  EXEC
};

struct Rule {
  Kind kind;
  long call;
  bool onward;  // every call from `call` on, not the one call
  Action action;
  long value;
  bool after;
  char target[512];
};

constexpr int MAX_RULES = 16;
constexpr int MAX_FDS = 4096;
constexpr int MAX_CHILDREN = 16;

struct Shim {
  bool ready = false;
  const char* path = nullptr;
  char resolved[8200] = {};  // the path with its directory's real path, for openat and fstatat
  pid_t children[MAX_CHILDREN] = {};
  int child_count = 0;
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
  if (end != colon1 + 1 && *end == '+') {
    r.onward = true;
    ++end;
  }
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
  } else if (strcmp(action, "flip") == 0) {
    r.action = FLIP;
    r.value = number();
  } else if (strcmp(action, "negative") == 0) {
    r.action = NEGATIVE;
  } else if (strcmp(action, "wait") == 0) {
    r.action = WAIT;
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
  } else if (strcmp(action, "openw") == 0) {
    r.action = OPENW;
  } else if (strcmp(action, "exec") == 0) {
    r.action = EXEC;
    if (!getenv("DUNOR_FAULT_COMMAND")) die("exec without DUNOR_FAULT_COMMAND");
  } else {
    die(action);
  }
}

void init() {
  if (shim.ready) return;
  shim.ready = true;
  shim.path = getenv("DUNOR_FAULT_PATH");
  if (shim.path) {
    // The real path of the directory and the last name, as a directory
    // descriptor's link in /proc gives it.
    char dir[4096];
    snprintf(dir, sizeof dir, "%s", shim.path);
    char* slash = strrchr(dir, '/');
    const char* base = slash ? slash + 1 : shim.path;
    if (slash) {
      *slash = '\0';
    } else {
      strcpy(dir, ".");
    }
    char real_dir[4096];
    if (realpath(*dir ? dir : "/", real_dir))
      snprintf(shim.resolved, sizeof shim.resolved, "%s/%s", strcmp(real_dir, "/") ? real_dir : "",
               base);
  }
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

// `p` relative to the directory open as `dir_fd`: the watched path when
// the directory's real path and `p` make it up.
bool is_path_at(int dir_fd, const char* p) {
  if (dir_fd == AT_FDCWD || !p || p[0] == '/') return is_path(p);
  if (!shim.path || !shim.resolved[0]) return false;
  char link[64], dir[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
  const ssize_t n = readlink(link, dir, sizeof dir - 1);
  if (n <= 0) return false;
  dir[n] = '\0';
  const size_t dl = strlen(dir);
  return strncmp(shim.resolved, dir, dl) == 0 && shim.resolved[dl] == '/' &&
         strcmp(shim.resolved + dl + 1, p) == 0;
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
    if (shim.rules[i].kind == kind &&
        (shim.rules[i].call == n || (shim.rules[i].onward && shim.rules[i].call < n)))
      return &shim.rules[i];
  return nullptr;
}

using FcntlFn = int (*)(int, int, ...);

FcntlFn real_fcntl() {
  static FcntlFn f = [] {
    FcntlFn g = real<FcntlFn>("fcntl64");
    return g ? g : real<FcntlFn>("fcntl");
  }();
  return f;
}

// The change itself, made in the child with calls of its own that the
// counts never see. Ends the child.
[[noreturn]] void make_change(const Rule& r) {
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
    case OPENW: {
      int fd = real_open()(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) die("openw: open failed");
      real_close()(fd);
      break;
    }
    case EXEC: {
      // The command runs without the shim.
      unsetenv("LD_PRELOAD");
      unsetenv("DUNOR_FAULTS");
      execl("/bin/sh", "sh", "-c", getenv("DUNOR_FAULT_COMMAND"), static_cast<char*>(nullptr));
      die("exec failed");
    }
    default:
      break;
  }
  _exit(0);
}

// A child's end: one that failed ends the program too.
void reaped(int status) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the other process failed");
}

// The other process's change to the watched file. Returns once the child
// has finished, or once a lease this process holds on the file is seen
// breaking (the child then waits in the kernel until it is let go).
void change_file(const Rule& r) {
  int leased[MAX_FDS];
  int lease_count = 0;
  for (int fd = 0; fd < MAX_FDS; ++fd)
    if (shim.watched[fd] && real_fcntl()(fd, F_GETLEASE) == F_WRLCK) leased[lease_count++] = fd;
  if (shim.child_count == MAX_CHILDREN) die("too many changes");
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) make_change(r);
  for (;;) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      reaped(status);
      return;
    }
    for (int i = 0; i < lease_count; ++i) {
      if (real_fcntl()(leased[i], F_GETLEASE) != F_WRLCK) {
        shim.children[shim.child_count++] = pid;
        return;
      }
    }
    const struct timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
}

__attribute__((destructor)) void wait_for_children() {
  for (int i = 0; i < shim.child_count; ++i) {
    int status;
    while (waitpid(shim.children[i], &status, 0) < 0) {
      if (errno != EINTR) die("lost a child");
    }
    reaped(status);
  }
  shim.child_count = 0;
}

bool is_change(const Rule* r) {
  return r && r->action >= SHRINK;
}

void before_call(const Rule* r) {
  if (r && r->action == WAIT && !r->after) wait_for_children();
  if (is_change(r) && !r->after) change_file(*r);
}

void after_call(const Rule* r) {
  if (r && r->action == WAIT && r->after) wait_for_children();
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
  snprintf(out, size, "%s",
           flags & O_PATH    ? "PATH"
           : acc == O_RDONLY ? "RDONLY"
           : acc == O_WRONLY ? "WRONLY"
                             : "RDWR");
  static const struct {
    int bit;
    const char* name;
  } bits[] = {{O_CREAT, "CREAT"},   {O_TRUNC, "TRUNC"},       {O_APPEND, "APPEND"},
              {O_EXCL, "EXCL"},     {O_NOFOLLOW, "NOFOLLOW"}, {O_CLOEXEC, "CLOEXEC"},
              {O_DIRECT, "DIRECT"}, {O_SYNC, "SYNC"},         {O_NONBLOCK, "NONBLOCK"},
              {O_NOCTTY, "NOCTTY"}, {O_NOATIME, "NOATIME"}};
  for (const auto& b : bits) {
    if ((flags & b.bit) == b.bit) {
      size_t used = strlen(out);
      snprintf(out + used, size - used, "|%s", b.name);
    }
  }
}

using OpenatFn = int (*)(int, const char*, int, ...);

int real_openat(int dir_fd, const char* path, int flags, mode_t mode) {
  static OpenatFn f = real<OpenatFn>("openat");
  return f(dir_fd, path, flags, mode);
}

// `path` is the /proc/self/fd link of a watched descriptor.
bool is_watched_link(const char* path) {
  static const char prefix[] = "/proc/self/fd/";
  if (!path || strncmp(path, prefix, sizeof prefix - 1) != 0) return false;
  const char* digits = path + sizeof prefix - 1;
  char* end;
  const long fd = strtol(digits, &end, 10);
  return end != digits && *end == '\0' && fd >= 0 && fd < MAX_FDS && is_fd(static_cast<int>(fd));
}

int do_open(int dir_fd, const char* path, int flags, mode_t mode) {
  const bool through_link = is_watched_link(path);
  if (!through_link && !is_path_at(dir_fd, path)) return real_openat(dir_fd, path, flags, mode);
  const bool look = (flags & O_PATH) && !through_link;
  const Rule* r = count_call(look ? LOOK : OPEN);
  char text[160];
  flag_text(flags, text, sizeof text);
  if (through_link) strncat(text, " through /proc/self/fd", sizeof text - strlen(text) - 1);
  before_call(r);
  int fd;
  if (fails(r)) {
    fd = -1;
  } else {
    fd = real_openat(dir_fd, path, flags, mode);
  }
  int saved = errno;
  if (fd >= 0 && fd < MAX_FDS) shim.watched[fd] = true;
  if (look) {
    log_line(fd >= 0 ? "look %s" : "look %s = -1", text);
  } else {
    log_line(fd >= 0 ? "open %s" : "open %s = -1", text);
  }
  after_call(r);
  errno = saved;
  return fd;
}

// A read or a write on a watched descriptor: `transfer` makes the real
// call with the count the rule leaves.
// `at` is the offset of a pread or pwrite, -1 for a plain read or write.
// `buf` is where a read lands (null for a write), for the flip action; a
// plain read's offset is taken from the descriptor `fd` before the call.
template <typename Transfer>
ssize_t watched_transfer(Kind kind, size_t count, off_t at, Transfer transfer, void* buf = nullptr,
                         int fd = -1) {
  const Rule* r = count_call(kind);
  off_t flip_base = at;
  if (r && r->action == FLIP && at < 0 && fd >= 0) {
    // The real lseek, so that the look is not counted as a call.
    static auto real_lseek = real<off_t (*)(int, off_t, int)>("lseek");
    flip_base = real_lseek(fd, 0, SEEK_CUR);
  }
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
    if (r && r->action == FLIP && buf && n > 0 && flip_base >= 0 && r->value >= flip_base &&
        r->value < flip_base + n) {
      static_cast<unsigned char*>(buf)[r->value - flip_base] ^= 0xFF;
    }
  }
  int saved = errno;
  if (at < 0) {
    log_line("%s %zu = %zd", KIND_NAMES[kind], count, n);
  } else {
    log_line("p%s %zu at %lld = %zd", KIND_NAMES[kind], count, static_cast<long long>(at), n);
  }
  after_call(r);
  errno = saved;
  return n;
}

ssize_t do_read(int fd, void* buf, size_t count) {
  if (!is_fd(fd)) return real_read()(fd, buf, count);
  return watched_transfer(
      READ, count, -1, [&](size_t ask) { return real_read()(fd, buf, ask); }, buf, fd);
}

using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

ssize_t do_pread(int fd, void* buf, size_t count, off_t at) {
  static PreadFn real_pread = real<PreadFn>("pread64");
  if (!is_fd(fd)) return real_pread(fd, buf, count, at);
  return watched_transfer(
      READ, count, at, [&](size_t ask) { return real_pread(fd, buf, ask, at); }, buf, fd);
}

ssize_t do_pwrite(int fd, const void* buf, size_t count, off_t at) {
  static PwriteFn real_pwrite = real<PwriteFn>("pwrite64");
  if (!is_fd(fd)) return real_pwrite(fd, buf, count, at);
  return watched_transfer(WRITE, count, at,
                          [&](size_t ask) { return real_pwrite(fd, buf, ask, at); });
}

using FstatatFn = int (*)(int, const char*, struct stat*, int);

int stat_at(Kind kind, int dir_fd, const char* path, struct stat* st, int flags) {
  static FstatatFn real_fstatat = real<FstatatFn>("fstatat");
  if (!is_path_at(dir_fd, path)) return real_fstatat(dir_fd, path, st, flags);
  const Rule* r = count_call(kind);
  before_call(r);
  int rc = fails(r) ? -1 : real_fstatat(dir_fd, path, st, flags);
  if (rc == 0 && r && r->action == NEGATIVE) st->st_size = -1;
  int saved = errno;
  log_line("%s = %d", KIND_NAMES[kind], rc);
  after_call(r);
  errno = saved;
  return rc;
}

int stat_common(Kind kind, const char* path, struct stat* st) {
  return stat_at(kind, AT_FDCWD, path, st, kind == LSTAT ? AT_SYMLINK_NOFOLLOW : 0);
}

int fstatat_common(int dir_fd, const char* path, struct stat* st, int flags) {
  return stat_at(flags & AT_SYMLINK_NOFOLLOW ? LSTAT : STAT, dir_fd, path, st, flags);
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
  const Rule* r = count_call(whence == SEEK_DATA || whence == SEEK_HOLE ? SEEKDATA : LSEEK);
  before_call(r);
  off_t rc = fails(r) ? -1 : real_lseek(fd, offset, whence);
  int saved = errno;
  log_line("lseek %lld %s = %lld", static_cast<long long>(offset),
           whence == SEEK_SET    ? "SET"
           : whence == SEEK_CUR  ? "CUR"
           : whence == SEEK_DATA ? "DATA"
           : whence == SEEK_HOLE ? "HOLE"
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

// The listing of a watched directory, one entry at a time.
template <typename Entry>
Entry* readdir_common(DIR* stream, const char* real_name) {
  using Fn = Entry* (*)(DIR*);
  static Fn real_readdir = real<Fn>(real_name);
  if (!stream || !is_fd(dirfd(stream))) return real_readdir(stream);
  const Rule* r = count_call(READDIR);
  before_call(r);
  Entry* e = nullptr;
  if (!fails(r)) {
    errno = 0;
    e = real_readdir(stream);
  }
  int saved = errno;
  if (e) {
    log_line("readdir %s", e->d_name);
  } else {
    log_line(saved ? "readdir = -1" : "readdir = end");
  }
  after_call(r);
  errno = saved;
  return e;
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
  return do_open(AT_FDCWD, path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return do_open(dir_fd, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return do_open(AT_FDCWD, path, flags, mode);
}

int openat64(int dir_fd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return do_open(dir_fd, path, flags, mode);
}

int __open_2(const char* path, int flags) {
  return do_open(AT_FDCWD, path, flags, 0);
}
int __open64_2(const char* path, int flags) {
  return do_open(AT_FDCWD, path, flags, 0);
}
int __openat_2(int dir_fd, const char* path, int flags) {
  return do_open(dir_fd, path, flags, 0);
}
int __openat64_2(int dir_fd, const char* path, int flags) {
  return do_open(dir_fd, path, flags, 0);
}

ssize_t read(int fd, void* buf, size_t count) {
  return do_read(fd, buf, count);
}
ssize_t __read_chk(int fd, void* buf, size_t count, size_t) {
  return do_read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (!is_fd(fd)) return real_write()(fd, buf, count);
  return watched_transfer(WRITE, count, -1, [&](size_t ask) { return real_write()(fd, buf, ask); });
}

ssize_t pread(int fd, void* buf, size_t count, off_t at) {
  return do_pread(fd, buf, count, at);
}
ssize_t pread64(int fd, void* buf, size_t count, off_t at) {
  return do_pread(fd, buf, count, at);
}
ssize_t __pread_chk(int fd, void* buf, size_t count, off_t at, size_t) {
  return do_pread(fd, buf, count, at);
}
ssize_t __pread64_chk(int fd, void* buf, size_t count, off_t at, size_t) {
  return do_pread(fd, buf, count, at);
}
ssize_t pwrite(int fd, const void* buf, size_t count, off_t at) {
  return do_pwrite(fd, buf, count, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t at) {
  return do_pwrite(fd, buf, count, at);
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

int fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
  return fstatat_common(dir_fd, path, st, flags);
}
int fstatat64(int dir_fd, const char* path, struct stat64* st, int flags) {
  return fstatat_common(dir_fd, path, reinterpret_cast<struct stat*>(st), flags);
}
int __fxstatat(int, int dir_fd, const char* path, struct stat* st, int flags) {
  return fstatat_common(dir_fd, path, st, flags);
}
int __fxstatat64(int, int dir_fd, const char* path, struct stat64* st, int flags) {
  return fstatat_common(dir_fd, path, reinterpret_cast<struct stat*>(st), flags);
}

static int fcntl_common(int fd, int cmd, void* arg) {
  if (!is_fd(fd)) return real_fcntl()(fd, cmd, arg);
  const Rule* r = count_call(FCNTL);
  before_call(r);
  int rc = fails(r) ? -1 : real_fcntl()(fd, cmd, arg);
  int saved = errno;
  auto lock = [](long type) {
    return type == F_WRLCK ? "WRLCK" : type == F_RDLCK ? "RDLCK" : type == F_UNLCK ? "UNLCK" : "?";
  };
  if (cmd == F_SETLEASE) {
    log_line("fcntl SETLEASE %s = %d", lock(reinterpret_cast<long>(arg)), rc);
  } else if (cmd == F_GETLEASE) {
    log_line("fcntl GETLEASE = %s", rc < 0 ? "-1" : lock(rc));
  } else {
    log_line("fcntl %d = %d", cmd, rc);
  }
  after_call(r);
  errno = saved;
  return rc;
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_common(fd, cmd, arg);
}
int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_common(fd, cmd, arg);
}

int fchmod(int fd, mode_t mode) {
  using Fn = int (*)(int, mode_t);
  static Fn real_fchmod = real<Fn>("fchmod");
  if (!is_fd(fd)) return real_fchmod(fd, mode);
  const Rule* r = count_call(FCHMOD);
  before_call(r);
  int rc = fails(r) ? -1 : real_fchmod(fd, mode);
  int saved = errno;
  log_line("fchmod %04o = %d", static_cast<unsigned>(mode), rc);
  after_call(r);
  errno = saved;
  return rc;
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  using Fn = ssize_t (*)(int, const char*, void*, size_t);
  static Fn real_fgetxattr = real<Fn>("fgetxattr");
  if (!is_fd(fd)) return real_fgetxattr(fd, name, value, size);
  const Rule* r = count_call(FGETXATTR);
  before_call(r);
  ssize_t rc = fails(r) ? -1 : real_fgetxattr(fd, name, value, size);
  int saved = errno;
  log_line("fgetxattr %s %zu = %zd", name, size, rc);
  after_call(r);
  errno = saved;
  return rc;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  using Fn = int (*)(int, const char*, const void*, size_t, int);
  static Fn real_fsetxattr = real<Fn>("fsetxattr");
  if (!is_fd(fd)) return real_fsetxattr(fd, name, value, size, flags);
  const Rule* r = count_call(FSETXATTR);
  before_call(r);
  int rc = fails(r) ? -1 : real_fsetxattr(fd, name, value, size, flags);
  int saved = errno;
  log_line("fsetxattr %s %zu = %d", name, size, rc);
  after_call(r);
  errno = saved;
  return rc;
}

struct dirent* readdir(DIR* stream) {
  return readdir_common<struct dirent>(stream, "readdir");
}
struct dirent64* readdir64(DIR* stream) {
  return readdir_common<struct dirent64>(stream, "readdir64");
}

// A stream's descriptor is closed inside the C library, out of the shim's
// sight: it is no longer watched.
int closedir(DIR* stream) {
  using Fn = int (*)(DIR*);
  static Fn real_closedir = real<Fn>("closedir");
  const int fd = dirfd(stream);
  if (fd >= 0 && fd < MAX_FDS) shim.watched[fd] = false;
  return real_closedir(stream);
}

}  // extern "C"
