// The tree walk: physical (links are reported, never followed), pre-order
// (a directory before its contents), crossing into other file systems, the
// entries of a directory in the order it yields them, never changing the
// working directory. Every entry is examined and opened relative to its
// directory's descriptor, so depth is no limit: paths longer than PATH_MAX
// are walked and refreshed like any other. The paths printed are the
// walk's own, built from the path as typed (trailing slashes dropped) and
// the names below it.
//
// An entry the walk cannot examine (EACCES, ENOENT) or a directory it may
// not read (EACCES) is skipped with a "cannot access" line; any other
// failure of the walk itself ends it with "cannot walk" and no summary.
//
// A link can replace an entry after the walk has seen it; the refresh of a
// walk's entry therefore follows nothing and checks that the file it opens
// is the one the walk saw.
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "file_state.h"
#include "mount.h"
#include "names.h"
#include "refresh.h"
#include "stop.h"
#include "support/guard.h"
#include "support/support.h"

namespace dunor {
namespace {

// One directory on the way from the start to the entry being visited.
struct Level {
  DIR* stream = nullptr;          // null once its remaining entries are in `rest`
  int fd = -1;                    // -1 while closed to stay within the limit
  std::vector<std::string> rest;  // entries still to visit, once the stream is closed
  size_t next_rest = 0;
  struct stat st {};       // the directory as opened
  size_t path_length = 0;  // its path's length in Walk::path
};

// Everything one walk knows: its counts, the files it has met under another
// name already, what the refreshes remember, and the open directories.
struct Walk {
  int passes = 1;
  bool checking = false;  // --check: each file compared with its record, nothing written
  size_t refreshed = 0;   // regular files whose refresh (or check) returned 0
  size_t skipped = 0;     // links, special files, later names of a file, entries not reached,
                          // files not due (--older-than)
  size_t failed = 0;      // regular files whose refresh (or check) failed
  std::set<std::pair<dev_t, ino_t>> linked;  // files of several links refreshed or tried
  RefreshMemory memory;
  const RefreshHooks* hooks = nullptr;  // the run's progress line, rate cap and notes
  std::string path;  // the entry being visited, as the walk built it (not quoted)
  std::vector<Level> levels;
  int open_levels = 0;
};

// The line that says what is about to be refreshed (or, with `verb`
// "checking", checked): a plain directory, the mount point of a dunor mount
// (named as the mount table gives it), or a directory inside one. Names are
// printed as quote_name gives them.
void print_tree_header(const char* path, const char* verb, const RefreshHooks& hooks) {
  char* archive = nullptr;
  char* mount_point = nullptr;
  char* remainder = nullptr;
  const std::string shown = quote_name(path);
  hooks_before_line(hooks);
  if (lookup_mount(path, &archive, &mount_point, &remainder) != 0) {
    printf("%s directory %s:\n", verb, shown.c_str());
    return;
  }
  MallocPtr<char> a(archive), m(mount_point), r(remainder);
  const std::string shown_mount = quote_name(m.get()), shown_archive = quote_name(a.get());
  if (r.get()[0] == '\0') {
    printf("%s mount at %s: (archive %s)\n", verb, shown_mount.c_str(), shown_archive.c_str());
  } else {
    printf("%s directory %s inside mount %s (archive %s)\n", verb, shown.c_str(),
           shown_mount.c_str(), shown_archive.c_str());
  }
}

// One line about the entry being visited: `format` holds one %s, its path.
void print_entry_line(const Walk& w, FILE* to, const char* format) {
  hooks_before_line(*w.hooks);
  fprintf(to, format, quote_name(w.path.c_str()).c_str());
}

void skip_unreachable(Walk& w) {
  ++w.skipped;
  hooks_before_line(*w.hooks);
  fprintf(stderr, "%s: cannot access %s; skipped\n", program_name,
          quote_name(w.path.c_str()).c_str());
}

// The once-per-file-system note about a medium that a rewrite does not
// refresh. The entry's file system is its directory's (statfs of dir_fd).
void note_medium(Walk& w, int dir_fd, const struct stat& st) {
  if (!w.hooks->notes) return;
  const std::string note = w.hooks->notes->note_for(w.path.c_str(), st, dir_fd);
  if (note.empty()) return;
  hooks_before_line(*w.hooks);
  fputs(note.c_str(), stderr);
}

// An entry that is not a directory: `name` in `dir_fd`, at w.path.
void visit_file(Walk& w, int dir_fd, const char* name, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    ++w.skipped;
    print_entry_line(w, stdout, "skipped (symlink): %s\n");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    ++w.skipped;
    print_entry_line(w, stdout, "skipped (not a regular file): %s\n");
    return;
  }
  if (st.st_nlink > 1 && !w.linked.insert({st.st_dev, st.st_ino}).second) {
    ++w.skipped;
    print_entry_line(w, stdout, "skipped (hard link): %s\n");
    return;
  }
  const std::string shown = quote_name(w.path.c_str());
  if (w.checking) {
    const int result = check_walk_entry(dir_fd, name, shown.c_str(), st, &w.memory.records);
    if (result == 0) {
      ++w.refreshed;
    } else if (result > 0) {
      ++w.skipped;  // no longer a regular file: its line is printed
    } else {
      ++w.failed;
    }
    return;
  }
  note_medium(w, dir_fd, st);
  const int result =
      refresh_walk_entry(dir_fd, name, shown.c_str(), w.passes, st, w.memory, *w.hooks);
  if (result == 0) {
    ++w.refreshed;
  } else if (result > 0) {
    ++w.skipped;  // not due, or no longer a regular file: its line is printed
  } else {
    ++w.failed;
  }
}

// Closes a level's stream, or the descriptor it was opened again with.
void close_level(Level& level) {
  if (level.stream) {
    closedir(level.stream);
  } else if (level.fd >= 0) {
    ::close(level.fd);
  }
  level.stream = nullptr;
  level.fd = -1;
}

// Reads the rest of the oldest open level into memory and closes its
// stream, so that at most WALK_MAX_OPEN_DIRS stay open.
void close_oldest(Walk& w) {
  for (Level& level : w.levels) {
    if (level.fd < 0) continue;
    while (dirent* e = readdir(level.stream)) level.rest.emplace_back(e->d_name);
    closedir(level.stream);
    level.stream = nullptr;
    level.fd = -1;
    --w.open_levels;
    return;
  }
}

// Opens the directory `name` in `dir_fd` (at w.path), seen as `st`, and
// makes it the innermost level. Returns 0, or -1 with errno when the walk
// cannot go on.
int enter_dir(Walk& w, int dir_fd, const char* name, const struct stat& st) {
  FdGuard fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != EACCES) return -1;
    skip_unreachable(w);
    return 0;
  }
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return -1;
  if (!same_inode(opened, st)) {  // another directory took its place
    skip_unreachable(w);
    return 0;
  }
  DIR* stream = fdopendir(fd.get());
  if (!stream) return -1;
  Level level;
  level.stream = stream;
  level.fd = fd.release();
  level.st = opened;
  level.path_length = w.path.size();
  w.levels.push_back(std::move(level));
  if (++w.open_levels > WALK_MAX_OPEN_DIRS) close_oldest(w);
  return 0;
}

// Leaves the innermost level; its parent, when closed, is opened again
// through "..", which must be the directory it was. Returns 0, or -1 with
// errno when the walk cannot go on.
int leave_dir(Walk& w) {
  Level& inner = w.levels.back();
  int rc = 0;
  if (w.levels.size() >= 2) {
    Level& outer = w.levels[w.levels.size() - 2];
    if (outer.fd < 0) {
      outer.fd = ::openat(inner.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat back;
      if (outer.fd < 0 || ::fstat(outer.fd, &back) != 0) {
        rc = -1;
      } else if (!same_inode(back, outer.st)) {
        ::close(outer.fd);
        outer.fd = -1;
        errno = ESTALE;  // the directory was moved while the walk was below it
        rc = -1;
      } else {
        ++w.open_levels;
      }
    }
  }
  const int saved = errno;
  close_level(inner);  // the innermost level is always open
  --w.open_levels;
  w.levels.pop_back();
  errno = saved;
  return rc;
}

// The next entry of the innermost level, "." and ".." left out; false at
// its end.
bool next_name(Level& level, std::string& name) {
  for (;;) {
    if (level.stream) {
      dirent* e = readdir(level.stream);
      if (!e) return false;
      name = e->d_name;
    } else {
      if (level.next_rest == level.rest.size()) return false;
      name = std::move(level.rest[level.next_rest++]);
    }
    if (name != "." && name != "..") return true;
  }
}

// Visits everything below the directories on w.levels. Returns 0, or -1
// with errno when the walk cannot go on.
int walk_levels(Walk& w) {
  std::string name;
  while (!w.levels.empty()) {
    if (stop_signal()) return 0;
    Level& top = w.levels.back();
    if (!next_name(top, name)) {
      if (leave_dir(w) != 0) return -1;
      continue;
    }
    const int dir_fd = top.fd;
    w.path.resize(top.path_length);
    if (w.path.back() != '/') w.path += '/';
    w.path += name;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != EACCES && errno != ENOENT) return -1;
      skip_unreachable(w);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (enter_dir(w, dir_fd, name.c_str(), st) != 0) return -1;
    } else {
      visit_file(w, dir_fd, name.c_str(), st);
    }
  }
  return 0;
}

// The walk from its start, `start` being the path as typed. Returns 0, or
// -1 with errno when the walk could not run to its end.
int walk_tree(Walk& w, const char* start) {
  w.path = start;
  while (w.path.size() > 1 && w.path.back() == '/') w.path.pop_back();
  struct stat st;
  if (::lstat(w.path.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    visit_file(w, AT_FDCWD, w.path.c_str(), st);
    return 0;
  }
  if (enter_dir(w, AT_FDCWD, w.path.c_str(), st) != 0) return -1;
  const int rc = walk_levels(w);
  const int saved = errno;
  for (Level& level : w.levels) close_level(level);
  w.levels.clear();
  errno = saved;
  return rc;
}

// Walks `path` as `w` says; prints "cannot walk" and returns 2 when the walk
// could not run to its end, else 0.
int run_walk(Walk& w, const char* path) {
  if (walk_tree(w, path) == 0) return 0;
  const int saved = errno;
  hooks_before_line(*w.hooks);
  fprintf(stderr, "%s: cannot walk %s: %s\n", program_name, quote_name(path).c_str(),
          strerror(saved));
  return 2;
}

}  // namespace

int refresh_tree(const char* path, int passes, const RefreshHooks& hooks) {
  print_tree_header(path, "refreshing", hooks);
  Walk w;
  w.passes = passes;
  w.hooks = &hooks;
  if (run_walk(w, path) != 0) return 2;
  hooks_before_line(hooks);
  printf("summary: %zu file%s refreshed (%d pass%s each), %zu skipped, %zu failed\n", w.refreshed,
         w.refreshed == 1 ? "" : "s", passes, passes == 1 ? "" : "es", w.skipped, w.failed);
  return w.failed != 0 ? 2 : 0;
}

int check_tree(const char* path) {
  static const RefreshHooks no_hooks;
  print_tree_header(path, "checking", no_hooks);
  Walk w;
  w.checking = true;
  w.hooks = &no_hooks;
  if (run_walk(w, path) != 0) return 2;
  printf("summary: %zu file%s checked, %zu skipped, %zu failed\n", w.refreshed,
         w.refreshed == 1 ? "" : "s", w.skipped, w.failed);
  return w.failed != 0 ? 2 : 0;
}

}  // namespace dunor
