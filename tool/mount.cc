// Mount awareness: canonical paths, /proc/mounts and the daemon scan.
//
// canonical_path resolves with realpath and, for a path that does not (yet)
// exist, resolves the longest leading part that does and keeps the rest as
// typed. Defined recursively ("canonical parent, slash, last component"),
// it is computed here by peeling components off one copy of the path, so
// that a path of tens of thousands of missing components costs neither a
// deep stack nor a copy per level; tests hold it equal to the recursive form.
//
// lookup_mount reads the mount table one byte at a time into a growing line
// buffer, keeps the decoded mount points of type MOUNT_FS_TYPE, picks the
// longest one that contains the path on a component boundary, and asks the
// daemon scan which archive is served there.
//
// The daemon scan reads every numeric /proc entry's command line, picks the
// first two positional arguments of a dunor_mount process (skipping the
// options the daemon takes, with or without a value), and compares the
// canonical form of one of them with the canonical path asked about: first
// resolved against the daemon's own working directory, then against ours.

#include "mount.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/guard.h"
#include "support/support.h"

namespace dunor {
namespace {

constexpr const char PROC_ROOT[] = "/proc";
constexpr const char MOUNTS_PATH[] = "/proc/mounts";

// Size of the buffer /proc/<pid>/cmdline and /proc/<pid>/cwd are named in.
// A process directory name that does not fit cannot be a process.
constexpr size_t PROC_NAME_BUFFER = 64;

// Mount table line buffer: first size, doubled when the next byte and a NUL
// would not fit.
constexpr size_t MOUNT_LINE_START = 128;

char* xstrndup(const char* s, size_t n) {
  char* p = static_cast<char*>(xmalloc(n + 1));
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

char* concat_with_slash(const char* dir, const char* name) {
  size_t dl = strlen(dir);
  size_t nl = strlen(name);
  bool slash = dl == 0 || dir[dl - 1] != '/';
  char* out = static_cast<char*>(xmalloc(dl + slash + nl + 1));
  memcpy(out, dir, dl);
  if (slash) out[dl] = '/';
  memcpy(out + dl + slash, name, nl + 1);
  return out;
}

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Builds "<proc_root>/<pid_name>/<leaf>" into `out` (PATH_MAX bytes). Fails
// when the name would not fit the kernel's own "/proc/<pid>/<leaf>" buffer
// or the whole path would not fit `out`.
bool proc_file_path(char* out, const char* proc_root, const char* pid_name, const char* leaf) {
  int real = snprintf(nullptr, 0, "/proc/%s/%s", pid_name, leaf);
  if (real < 0 || static_cast<size_t>(real) >= PROC_NAME_BUFFER) return false;
  int n = snprintf(out, PATH_MAX, "%s/%s/%s", proc_root, pid_name, leaf);
  return n >= 0 && n < PATH_MAX;
}

struct CmdlineGuard {
  DaemonCmdline cmd;
  ~CmdlineGuard() { daemon_cmdline_free(&cmd); }
};

// canonical_path(path_join(name, base)), the form both scan attempts compare.
char* resolve_under(const char* name, const char* base) {
  MallocPtr<char> joined(path_join(name, base));
  return canonical_path(joined.get());
}

// The procedure both scans share. match_archive picks which daemon argument
// is compared with `path` (the archive, or else the mount point); the other
// one is handed out. Returns 1 found, 0 not found, -1 /proc unopenable.
int scan_daemons(const char* proc_root, const char* path, bool match_archive, char** out) {
  DIR* dir = opendir(proc_root);
  MallocPtr<char> want(canonical_path(path));
  if (!dir) return -1;

  char own_cwd[PATH_MAX];
  if (!getcwd(own_cwd, sizeof own_cwd)) own_cwd[0] = '\0';

  int found = 0;
  while (struct dirent* e = readdir(dir)) {
    if (!all_digits(e->d_name)) continue;
    CmdlineGuard g;
    if (mount_detail::read_daemon_cmdline_at(proc_root, e->d_name, &g.cmd.archive,
                                             &g.cmd.mount_point, &g.cmd.cwd) != 0)
      continue;
    const char* matched = match_archive ? g.cmd.archive : g.cmd.mount_point;
    const char* other = match_archive ? g.cmd.mount_point : g.cmd.archive;
    // A relative argument names a file under the daemon's working directory;
    // when that cannot be read, path_join leaves it relative and it resolves
    // against ours. The second attempt covers a daemon started elsewhere
    // with the same relative name.
    const char* bases[2] = {g.cmd.cwd, own_cwd};
    for (const char* base : bases) {
      MallocPtr<char> candidate(resolve_under(matched, base));
      if (strcmp(candidate.get(), want.get()) == 0) {
        *out = resolve_under(other, base);
        found = 1;
        break;
      }
    }
    if (found) break;
  }
  closedir(dir);
  return found;
}

}  // namespace

void daemon_cmdline_free(DaemonCmdline* cmd) {
  free(cmd->archive);
  free(cmd->mount_point);
  free(cmd->cwd);
  cmd->archive = cmd->mount_point = cmd->cwd = nullptr;
}

char* canonical_path(const char* path) {
  if (char* resolved = realpath(path, nullptr)) {
    for (char* p = resolved; *p; ++p)
      if (*p == '\\') *p = '/';
    return resolved;
  }

  // Peel components off the end of one working copy until a prefix resolves
  // or no separator other than a leading one is left. cuts[] remembers where
  // each peeled component began (just after its slash).
  size_t len = strlen(path);
  MallocPtr<char> work(xstrndup(path, len));
  std::vector<size_t> cuts;
  std::string base;
  for (;;) {
    char* slash = strrchr(work.get(), '/');
    if (!slash || slash == work.get()) {
      base = work.get();
      break;
    }
    *slash = '\0';
    cuts.push_back(static_cast<size_t>(slash - work.get()) + 1);
    if (char* resolved = realpath(work.get(), nullptr)) {
      for (char* p = resolved; *p; ++p)
        if (*p == '\\') *p = '/';
      base = resolved;
      free(resolved);
      break;
    }
  }

  // Put the peeled components back, innermost first, each behind a slash
  // unless what is built so far already ends in one.
  for (size_t i = cuts.size(); i-- > 0;) {
    size_t start = cuts[i];
    size_t end = i == 0 ? len : cuts[i - 1] - 1;
    if (base.empty() || base.back() != '/') base.push_back('/');
    base.append(path + start, end - start);
  }
  return xstrdup(base.c_str());
}

char* path_join(const char* name, const char* dir) {
  if (name[0] == '/' || !dir || dir[0] == '\0') return xstrdup(name);
  return concat_with_slash(dir, name);
}

char* unescape_mount_field(const char* field, size_t length) {
  char* out = static_cast<char*>(xmalloc(length + 1));
  size_t o = 0;
  for (size_t i = 0; i < length;) {
    if (field[i] == '\\' && length - i > 3 && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      unsigned v = 64u * (field[i + 1] - '0') + 8u * (field[i + 2] - '0') + (field[i + 3] - '0');
      out[o++] = static_cast<char>(v & 0xff);
      i += 4;
    } else {
      out[o++] = field[i++];
    }
  }
  out[o] = '\0';
  return out;
}

int read_daemon_cmdline(const char* pid_name, char** archive, char** mount_point, char** cwd) {
  return mount_detail::read_daemon_cmdline_at(PROC_ROOT, pid_name, archive, mount_point, cwd);
}

int find_mount_of_archive(const char* archive, char** mount_point) {
  return mount_detail::find_mount_of_archive_at(PROC_ROOT, archive, mount_point);
}

int find_archive_of_mount(const char* mount_point, char** archive) {
  return mount_detail::find_archive_of_mount_at(PROC_ROOT, mount_point, archive);
}

int lookup_mount(const char* path, char** archive, char** mount_point, char** remainder) {
  return mount_detail::lookup_mount_at(MOUNTS_PATH, PROC_ROOT, path, archive, mount_point,
                                       remainder);
}

namespace mount_detail {

int read_daemon_cmdline_at(const char* proc_root, const char* pid_name, char** archive,
                           char** mount_point, char** cwd) {
  char file[PATH_MAX];
  if (!proc_file_path(file, proc_root, pid_name, "cmdline")) return -1;
  FileGuard f(fopen(file, "rb"));
  if (!f) return -1;
  MallocPtr<char> buf(xmalloc(CMDLINE_READ_LIMIT + 1));
  size_t got = fread(buf.get(), 1, CMDLINE_READ_LIMIT, f.get());
  fclose(f.release());
  buf[got] = '\0';  // a cut last word still ends here
  if (got == 0) return -1;

  std::vector<const char*> words;
  words.reserve(16);
  for (size_t off = 0; off < got;) {
    const char* w = buf.get() + off;
    size_t wl = strlen(w);
    if (wl == 0) break;
    words.push_back(w);
    off += wl + 1;
  }
  if (words.size() < 2) return -1;
  const char* slash = strrchr(words[0], '/');
  if (strcmp(slash ? slash + 1 : words[0], MOUNT_DAEMON_NAME) != 0) return -1;

  // Options of the daemon: -o, -e and -cache take the next word as their
  // value; any other -word and poly=... stand alone.
  const char* positional[2] = {nullptr, nullptr};
  int npos = 0;
  for (size_t i = 1; i < words.size() && npos < 2;) {
    const char* w = words[i];
    if (strcmp(w, "-o") == 0 || strcmp(w, "-e") == 0 || strcmp(w, "-cache") == 0) {
      i += 2;
    } else if (w[0] == '-' || strncmp(w, "poly=", 5) == 0) {
      i += 1;
    } else {
      positional[npos++] = w;
      i += 1;
    }
  }
  if (npos < 2) return -1;

  // The kernel renders a working directory into one page, so a target never
  // fills PATH_MAX bytes and reading one byte fewer leaves room for the NUL.
  char link[PATH_MAX];
  link[0] = '\0';
  if (proc_file_path(file, proc_root, pid_name, "cwd")) {
    ssize_t n = readlink(file, link, sizeof link - 1);
    link[n < 0 ? 0 : n] = '\0';
  }

  *archive = xstrdup(positional[0]);
  *mount_point = xstrdup(positional[1]);
  *cwd = xstrdup(link);
  return 0;
}

int find_mount_of_archive_at(const char* proc_root, const char* archive, char** mount_point) {
  return scan_daemons(proc_root, archive, true, mount_point);
}

int find_archive_of_mount_at(const char* proc_root, const char* mount_point, char** archive) {
  return scan_daemons(proc_root, mount_point, false, archive) == 1 ? 0 : -1;
}

int lookup_mount_at(const char* mounts_path, const char* proc_root, const char* path,
                    char** archive, char** mount_point, char** remainder) {
  MallocPtr<char> want(canonical_path(path));
  FileGuard table(fopen(mounts_path, "r"));
  if (!table) return -1;

  std::vector<MallocPtr<char>> candidates;
  candidates.reserve(8);
  size_t cap = MOUNT_LINE_START;
  MallocPtr<char> line(malloc(cap));
  // Without memory for a line, the table reads as ending here.
  while (line) {
    size_t len = 0;
    int c = EOF;
    bool short_of_memory = false;
    while ((c = getc(table.get())) != EOF) {
      if (len + 2 > cap) {
        char* bigger = static_cast<char*>(realloc(line.get(), cap * 2));
        if (!bigger) {
          short_of_memory = true;
          break;
        }
        line.release();
        line.reset(bigger);
        cap *= 2;
      }
      line[len++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    if (short_of_memory || len == 0) break;
    line[len] = '\0';

    const char* l = line.get();
    const char* sp1 = static_cast<const char*>(memchr(l, ' ', len));
    const char* sp2 =
        sp1 ? static_cast<const char*>(memchr(sp1 + 1, ' ', l + len - sp1 - 1)) : nullptr;
    const char* sp3 =
        sp2 ? static_cast<const char*>(memchr(sp2 + 1, ' ', l + len - sp2 - 1)) : nullptr;
    if (sp3) {
      MallocPtr<char> point(unescape_mount_field(sp1 + 1, sp2 - sp1 - 1));
      MallocPtr<char> type(unescape_mount_field(sp2 + 1, sp3 - sp2 - 1));
      if (strcmp(type.get(), MOUNT_FS_TYPE) == 0) candidates.push_back(std::move(point));
    }
    if (c == EOF) break;
  }
  fclose(table.release());
  if (candidates.empty()) return -1;

  // The longest mount point that holds the path on a component boundary;
  // among equals the first in the table.
  const char* best = nullptr;
  size_t best_len = 0;
  for (const auto& cand : candidates) {
    size_t cl = strlen(cand.get());
    if (strncmp(want.get(), cand.get(), cl) != 0) continue;
    char next = want.get()[cl];
    if (next != '\0' && next != '/') continue;
    if (!best || cl > best_len) {
      best = cand.get();
      best_len = cl;
    }
  }
  if (!best) return -1;

  const char* rest = want.get() + best_len;
  if (*rest == '/') ++rest;
  MallocPtr<char> point(xstrdup(best));
  MallocPtr<char> rem(xstrdup(rest));
  char* served = nullptr;
  if (find_archive_of_mount_at(proc_root, point.get(), &served) != 0) return -1;
  *archive = served;
  *mount_point = point.release();
  *remainder = rem.release();
  return 0;
}

}  // namespace mount_detail
}  // namespace dunor
