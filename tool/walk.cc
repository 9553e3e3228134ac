// The tree walk: physical (links are reported, never followed), pre-order
// (a directory before its contents), crossing into other file systems, the
// entries of a directory in the order it yields them, never changing the
// working directory. Every entry is examined and opened relative to its
// directory's descriptor, so depth is no limit: paths longer than PATH_MAX
// are walked and refreshed like any other. The paths printed are the
// walk's own, built from the path as typed (trailing slashes dropped) and
// the names below it.
//
// One walker serves every walk: the refresh, the check and the progress
// line's counting pass. It decides what each entry is (a regular file to
// refresh, a link, a special file, a later name of a file met already, an
// entry it cannot reach) and hands that to a visitor, so that the count
// and the refresh see the same entries by the same rules.
//
// Nothing the tree holds ends the walk. An entry the walk cannot examine
// (EACCES, ENOENT) or a directory it may not read (EACCES) is skipped with
// a "cannot access" line; a directory that another process removed or
// turned into something else before the walk opened it is skipped with a
// line on standard output; an entry or a directory that cannot be examined,
// opened or read for any other reason (EIO, ENOMEM, ELOOP, ...) fails with
// one diagnostic, and the walk goes on with the next entry.
//
// A link can replace an entry after the walk has seen it; the refresh of a
// walk's entry therefore follows nothing and checks that the file it opens
// is the one the walk saw.
//
// The refresh and the check take the regular files a batch at a time, in
// the order their data lies on the disk (disk_order.h); the directories
// are walked in pre-order all the same, and every other entry's line is
// printed as the walk meets it.
//
// A file that another process opened during its refresh without changing
// it (a backup reading it) is tried once more at the walk's end, after
// every other entry, reached again by the names the walk came by.
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "disk_order.h"
#include "file_state.h"
#include "mount.h"
#include "names.h"
#include "refresh.h"
#include "stop.h"
#include "support/guard.h"
#include "support/support.h"

namespace dunor {
namespace {

// What the walker met, other than a regular file to refresh.
enum class Met {
  SYMLINK,      // a symbolic link: never followed
  SPECIAL,      // a FIFO, socket or device
  HARD_LINK,    // a later name of a file met already in this walk
  UNREACHABLE,  // cannot be examined (EACCES, ENOENT), a directory that may not be
                // read (EACCES), or one that another directory took the place of
  GONE,         // a directory removed or moved away by another process: before the
                // walk opened it, or while the walk was below it
  NOT_DIR,      // a directory that was something else by the time the walk opened it
  STAT_FAILED,  // an entry that cannot be examined for another reason (EIO, ...)
  DIR_FAILED,   // a directory that cannot be opened (EIO, ENOMEM, ELOOP, ...)
  LISTING_CUT,  // a directory whose listing failed midway (or that could not be
                // opened again): the rest of its entries is out of reach
  VANISHED,     // a file left to the walk's end whose directory no longer leads to it
  NOT_RETRIED,  // a file left to the walk's end, which a stop signal ended first
};

// What the visitor made of a file: done with it, or to be tried again once
// at the walk's end (another process opened it and changed nothing).
enum class Visit { DONE, AGAIN };

// What a walk does with what the walker meets.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // A regular file to refresh: `name` in the directory open as `dir_fd`,
  // at `path`, seen as `st`; the first name of its inode in this walk.
  // `last_try`: the file's second try, at the walk's end, after which
  // there is none.
  virtual Visit file(int dir_fd, const char* name, const std::string& path, const struct stat& st,
                     bool last_try) = 0;
  // Anything else, at `path`; `error` is the errno of a failure, else 0.
  virtual void met(Met what, const std::string& path, int error) = 0;
  // A file left to the walk's end (seen as `st`) that the walk could not
  // try again: met as `what`, and done with.
  virtual void not_tried_again(Met what, const std::string& path, const struct stat& st,
                               int error) {
    (void)st;
    met(what, path, error);
  }
};

// One directory on the way from the start to the entry being visited. Its
// stream is open, or its remaining entries are in `rest`: a directory is
// never read again once its stream is closed. Its descriptor is open while
// the stream is, and again once the walk is back in it.
struct Level {
  DIR* stream = nullptr;          // null once its remaining entries are in `rest`
  int fd = -1;                    // -1 while closed to stay within the limit
  std::vector<std::string> rest;  // entries still to visit, once the stream is closed
  size_t next_rest = 0;
  std::string name;        // as opened from its parent; the start: the path as typed
  struct stat st {};       // the directory as opened
  size_t path_length = 0;  // its path's length in Walker::path
  bool cut = false;        // a failure to read it has been reported
};

// A file to be tried again at the walk's end: the directories that lead
// to it from the start (name and status only), its name in the last of
// them, its path and its status as the walk saw it.
struct Retry {
  std::vector<Level> way;
  std::string name;
  std::string path;
  struct stat st {};
};

// The state of one walk: where it is, the files it has met under another
// name already and those it tries again at its end.
struct Walker {
  Visitor* visitor = nullptr;
  std::string path;  // the entry being visited, as the walk built it (not quoted)
  std::vector<Level> levels;
  std::set<std::pair<dev_t, ino_t>> linked;  // files of several links met
  std::vector<Retry> retries;
};

std::string level_path(const Walker& w, const Level& level) {
  return w.path.substr(0, level.path_length);
}

bool has_rest(const Level& level) {
  return level.stream || level.next_rest < level.rest.size();
}

// The walk can no longer read `level`: one report, and nothing more of it
// is visited.
void give_up_level(Walker& w, Level& level, Met what, int error) {
  if (!level.cut) w.visitor->met(what, level_path(w, level), error);
  level.cut = true;
  level.rest.clear();
  level.next_rest = 0;
}

void close_level(Level& level) {
  if (level.stream) {
    closedir(level.stream);
  } else if (level.fd >= 0) {
    ::close(level.fd);
  }
  level.stream = nullptr;
  level.fd = -1;
}

// The next name of `stream`, "." and ".." left out. False at its end, or
// on a failure to read it, with `error` set.
bool read_name(DIR* stream, std::string& name, int& error) {
  for (;;) {
    errno = 0;
    dirent* e = readdir(stream);
    if (!e) {
      error = errno;
      return false;
    }
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      name = e->d_name;
      return true;
    }
  }
}

// The next entry of `level`; false at its end. A listing that fails is
// reported once, and ends there.
bool next_name(Walker& w, Level& level, std::string& name) {
  if (!level.stream) {
    if (level.next_rest == level.rest.size()) return false;
    name = std::move(level.rest[level.next_rest++]);
    return true;
  }
  int error = 0;
  if (read_name(level.stream, name, error)) return true;
  if (error != 0) give_up_level(w, level, Met::LISTING_CUT, error);
  return false;
}

// Keeps the rest of the oldest open level's entries in memory and closes
// it, so that at most WALK_MAX_OPEN_DIRS stay open. The innermost level
// stays open.
void close_oldest(Walker& w) {
  for (size_t i = 0; i + 1 < w.levels.size(); ++i) {
    Level& level = w.levels[i];
    if (level.fd < 0) continue;
    if (level.stream) {
      std::string name;
      int error = 0;
      while (read_name(level.stream, name, error)) level.rest.push_back(std::move(name));
      if (error != 0) {
        w.visitor->met(Met::LISTING_CUT, level_path(w, level), error);
        level.cut = true;  // what was read is still visited
      }
    }
    close_level(level);
    return;
  }
}

size_t open_levels(const Walker& w) {
  return static_cast<size_t>(
      std::count_if(w.levels.begin(), w.levels.end(), [](const Level& l) { return l.fd >= 0; }));
}

// How a directory that could not be opened is met.
Met open_failure(int error) {
  switch (error) {
    case EACCES:
      return Met::UNREACHABLE;
    case ENOENT:
      return Met::GONE;
    case ENOTDIR:
      return Met::NOT_DIR;
    default:
      return Met::DIR_FAILED;
  }
}

// Opens the directory `name` in `dir_fd` (at w.path), seen as `st`, and
// makes it the innermost level; what stops that is reported.
void enter_dir(Walker& w, int dir_fd, const char* name, const struct stat& st) {
  FdGuard fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    w.visitor->met(open_failure(error), w.path, error);
    return;
  }
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) {
    w.visitor->met(Met::DIR_FAILED, w.path, errno);
    return;
  }
  if (!same_inode(opened, st)) {  // another directory took its place
    w.visitor->met(Met::UNREACHABLE, w.path, 0);
    return;
  }
  DIR* stream = fdopendir(fd.get());
  if (!stream) {
    w.visitor->met(Met::DIR_FAILED, w.path, errno);
    return;
  }
  Level level;
  level.stream = stream;
  level.fd = fd.release();
  level.name = name;
  level.st = opened;
  level.path_length = w.path.size();
  w.levels.push_back(std::move(level));
  if (open_levels(w) > WALK_MAX_OPEN_DIRS) close_oldest(w);
}

// Opens the directory `name` in `dir_fd`, which must be the directory
// `expected` (else -1 with errno ESTALE: something was moved). Returns the
// descriptor, or -1 with errno.
int open_checked(int dir_fd, const char* name, const struct stat& expected) {
  FdGuard fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!same_inode(st, expected)) {
    errno = ESTALE;
    return -1;
  }
  return fd.release();
}

// Opens levels[k] again by the names from its nearest open ancestor (or
// from the start as typed), each step checked to be the directory the walk
// entered. Returns the descriptor, or -1 with errno.
int open_by_names(const std::vector<Level>& levels, size_t k) {
  size_t i = k;
  while (i > 0 && levels[i - 1].fd < 0) --i;
  const int start = i == 0 ? AT_FDCWD : levels[i - 1].fd;
  int fd = open_checked(start, levels[i].name.c_str(), levels[i].st);
  for (++i; fd >= 0 && i <= k; ++i) {
    FdGuard from(fd);
    fd = open_checked(from.get(), levels[i].name.c_str(), levels[i].st);
  }
  return fd;
}

// Opens levels[k], closed to stay within the limit, again: through ".."
// of its child when that is open, else (or when ".." is another directory
// now: something was moved) by the names that lead to it, when it still
// has entries to visit. One that cannot be reached is given up.
void reopen(Walker& w, size_t k) {
  Level& level = w.levels[k];
  int fd = -1;
  if (k + 1 < w.levels.size() && w.levels[k + 1].fd >= 0)
    fd = open_checked(w.levels[k + 1].fd, "..", level.st);
  if (fd < 0 && has_rest(level)) fd = open_by_names(w.levels, k);
  if (fd >= 0) {
    level.fd = fd;
    return;
  }
  const int error = errno;
  if (!has_rest(level)) return;
  const bool moved = error == ENOENT || error == ENOTDIR || error == ESTALE;
  give_up_level(w, level, moved ? Met::GONE : Met::LISTING_CUT, error);
}

// Leaves the innermost level. Its parent, when closed, is opened again:
// for the rest of its entries, or to lead the way back to its own parent.
void leave_dir(Walker& w) {
  if (w.levels.size() >= 2) {
    const size_t k = w.levels.size() - 2;
    if (w.levels[k].fd < 0 && (w.levels[k + 1].fd >= 0 || has_rest(w.levels[k]))) reopen(w, k);
  }
  close_level(w.levels.back());
  w.levels.pop_back();
}

// Keeps the file `name` of the innermost level (at w.path, seen as `st`)
// for a second try at the walk's end: the way to it by the names the walk
// came by, each to be checked again then.
void keep_for_retry(Walker& w, const char* name, const struct stat& st) {
  Retry retry;
  for (const Level& level : w.levels) {
    Level step;
    step.name = level.name;
    step.st = level.st;
    retry.way.push_back(std::move(step));
  }
  retry.name = name;
  retry.path = w.path;
  retry.st = st;
  w.retries.push_back(std::move(retry));
}

// The second try of the files kept for it, in the order they were met:
// each reached again by the names the walk came by, each directory checked
// to be the one it entered, without following a link, and handed to the
// visitor for the last time. After a stop signal none is tried.
void retry_files(Walker& w) {
  for (const Retry& r : w.retries) {
    if (stop_signal()) {
      w.visitor->not_tried_again(Met::NOT_RETRIED, r.path, r.st, 0);
      continue;
    }
    // The start itself, when it was a file by the time the walk met it.
    FdGuard dir(r.way.empty() ? -1 : open_by_names(r.way, r.way.size() - 1));
    if (!r.way.empty() && dir.get() < 0) {
      w.visitor->not_tried_again(Met::VANISHED, r.path, r.st, errno);
      continue;
    }
    (void)w.visitor->file(r.way.empty() ? AT_FDCWD : dir.get(), r.name.c_str(), r.path, r.st, true);
  }
  w.retries.clear();
}

// The entry `name` in `dir_fd`, at w.path: examined (not followed), then
// entered, handed to the visitor as a file, or met as what it is.
void visit_entry(Walker& w, int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    const bool unreachable = error == EACCES || error == ENOENT;
    w.visitor->met(unreachable ? Met::UNREACHABLE : Met::STAT_FAILED, w.path, error);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    enter_dir(w, dir_fd, name, st);
  } else if (S_ISLNK(st.st_mode)) {
    w.visitor->met(Met::SYMLINK, w.path, 0);
  } else if (!S_ISREG(st.st_mode)) {
    w.visitor->met(Met::SPECIAL, w.path, 0);
  } else if (st.st_nlink > 1 && !w.linked.insert({st.st_dev, st.st_ino}).second) {
    w.visitor->met(Met::HARD_LINK, w.path, 0);
  } else if (w.visitor->file(dir_fd, name, w.path, st, false) == Visit::AGAIN) {
    keep_for_retry(w, name, st);
  }
}

// Visits everything below the directories on w.levels, until their end or
// a stop signal.
void walk_levels(Walker& w) {
  std::string name;
  while (!w.levels.empty()) {
    if (stop_signal()) return;
    Level& top = w.levels.back();
    if (top.fd < 0 || !next_name(w, top, name)) {
      leave_dir(w);
      continue;
    }
    w.path.resize(top.path_length);
    if (w.path.back() != '/') w.path += '/';
    w.path += name;
    visit_entry(w, top.fd, name.c_str());
  }
}

// The walk from `start`, the path as typed, for `visitor`.
void walk_tree(const char* start, Visitor& visitor) {
  Walker w;
  w.visitor = &visitor;
  w.path = start;
  while (w.path.size() > 1 && w.path.back() == '/') w.path.pop_back();
  const std::string typed = w.path;
  visit_entry(w, AT_FDCWD, typed.c_str());
  walk_levels(w);
  for (Level& level : w.levels) close_level(level);
  w.levels.clear();
  retry_files(w);
}

// The regular files the walk meets, held back a batch at a time (at most
// `limit` files, in at most WALK_BATCH_DIRS directories) and handed on in
// disk order once the batch is full or the walk is over; everything else
// is handed on as met. A batch holds each file's name, path and status and
// a descriptor of each of its directories, no file open. A stop signal
// ends a batch before its next file.
class DiskBatch : public Visitor {
 public:
  DiskBatch(Visitor& next, size_t limit) : next_(next), limit_(std::max<size_t>(limit, 1)) {}
  ~DiskBatch() override {
    close_dirs();
    drop_again();
  }
  DiskBatch(const DiskBatch&) = delete;
  DiskBatch& operator=(const DiskBatch&) = delete;

  Visit file(int dir_fd, const char* name, const std::string& path, const struct stat& st,
             bool last_try) override {
    if (last_try) return next_.file(dir_fd, name, path, st, true);
    const int dir = hold_dir(dir_fd);
    if (dir < 0) {  // its directory cannot be held: the batch goes first, then the file
      flush();
      if (!stop_signal()) hand_on(dir_fd, name, path, st);
      return Visit::DONE;
    }
    files_.push_back({static_cast<size_t>(dir), name, path, st});
    if (files_.size() >= limit_) flush();
    return Visit::DONE;
  }

  void met(Met what, const std::string& path, int error) override { next_.met(what, path, error); }

  void not_tried_again(Met what, const std::string& path, const struct stat& st,
                       int error) override {
    next_.not_tried_again(what, path, st, error);
  }

  // Hands on the files held, in disk order, up to a stop signal; the batch
  // is empty after.
  void flush() {
    for (const size_t i : disk_order(places())) {
      if (stop_signal()) break;
      const Held& f = files_[i];
      hand_on(dirs_[f.dir], f.name.c_str(), f.path, f.st);
    }
    files_.clear();
    close_dirs();
  }

  // At the walk's end: the last batch, then the files that another process
  // opened during their refresh, each tried once more in the directory the
  // batch held for it, unless a stop signal came first.
  void finish() {
    flush();
    for (const Again& a : again_) {
      if (a.dir < 0 || stop_signal()) {
        next_.not_tried_again(Met::NOT_RETRIED, a.path, a.st, 0);
        continue;
      }
      FdGuard dir(reopen_dir(a));
      if (dir.get() < 0) {
        next_.not_tried_again(Met::VANISHED, a.path, a.st, errno);
        continue;
      }
      (void)next_.file(dir.get(), a.name.c_str(), a.path, a.st, true);
    }
    drop_again();
  }

 private:
  struct Held {
    size_t dir;  // in dirs_
    std::string name;
    std::string path;
    struct stat st;
  };
  // A file to be tried again at the walk's end, with a descriptor of its
  // directory (-1: none could be had).
  struct Again {
    int dir;
    std::string name;
    std::string path;
    struct stat st;
  };

  void hand_on(int dir_fd, const char* name, const std::string& path, const struct stat& st) {
    if (next_.file(dir_fd, name, path, st, false) != Visit::AGAIN) return;
    const int dir = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    again_.push_back({dir, name, path, st});
  }

  // The directory of `a` reached again by the path the walk came by, which
  // must still lead to the directory held for it (device and inode): -1
  // with errno (ENOENT when it leads elsewhere) otherwise.
  static int reopen_dir(const Again& a) {
    const size_t slash = a.path.rfind('/');
    const std::string dir_path = slash == 0 ? "/" : a.path.substr(0, slash);
    FdGuard dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now, held;
    if (dir.get() < 0 || ::fstat(dir.get(), &now) != 0 || ::fstat(a.dir, &held) != 0) return -1;
    if (!same_inode(now, held)) {
      errno = ENOENT;
      return -1;
    }
    return dir.release();
  }

  void drop_again() {
    for (const Again& a : again_) {
      if (a.dir >= 0) ::close(a.dir);
    }
    again_.clear();
  }

  // Where the data of each file held begins, up to a stop signal. Nothing
  // is asked for a batch of one file: it has no order to find.
  std::vector<DiskPlace> places() const {
    std::vector<DiskPlace> found(files_.size());
    if (files_.size() < 2) return found;
    for (size_t i = 0; i < files_.size() && !stop_signal(); ++i)
      found[i] = entry_place(dirs_[files_[i].dir], files_[i].name.c_str(), files_[i].st);
    return found;
  }

  // The index in dirs_ of the directory open as `dir_fd`, held with a
  // descriptor of the batch's own when new (the batch handed on first when
  // it holds WALK_BATCH_DIRS already); -1 when it cannot be held.
  int hold_dir(int dir_fd) {
    FdGuard own(::dup(dir_fd));
    struct stat st;
    if (own.get() < 0 || ::fstat(own.get(), &st) != 0) return -1;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    const auto known = std::find(dir_ids_.begin(), dir_ids_.end(), id);
    if (known != dir_ids_.end()) return static_cast<int>(known - dir_ids_.begin());
    if (dirs_.size() >= WALK_BATCH_DIRS) flush();
    if (::fcntl(own.get(), F_SETFD, FD_CLOEXEC) != 0) return -1;
    dirs_.push_back(own.release());
    dir_ids_.push_back(id);
    return static_cast<int>(dirs_.size() - 1);
  }

  void close_dirs() {
    for (const int fd : dirs_) ::close(fd);
    dirs_.clear();
    dir_ids_.clear();
  }

  Visitor& next_;
  size_t limit_;
  std::vector<Held> files_;                       // in walk order
  std::vector<int> dirs_;                         // the descriptors of their directories
  std::vector<std::pair<dev_t, ino_t>> dir_ids_;  // and what each is
  std::vector<Again> again_;                      // to be tried again at the walk's end
};

// The walk from `start` for `run`, the regular files taken in batches of
// `batch_files` in disk order.
void walk_in_disk_order(const char* start, Visitor& run, size_t batch_files) {
  DiskBatch batch(run, batch_files);
  walk_tree(start, batch);
  batch.finish();
}

// The line that says what is about to be refreshed (or, with `verb`
// "checking", checked): a plain directory, the mount point of a dunor mount
// (named as the mount table gives it), or a directory inside one. Names are
// printed as quote_name gives them.
std::string tree_header(const char* path, const char* verb) {
  char* archive = nullptr;
  char* mount_point = nullptr;
  char* remainder = nullptr;
  const std::string shown = quote_name(path);
  if (lookup_mount(path, &archive, &mount_point, &remainder) != 0)
    return std::string(verb) + " directory " + shown + ":\n";
  MallocPtr<char> a(archive), m(mount_point), r(remainder);
  const std::string shown_mount = quote_name(m.get()), shown_archive = quote_name(a.get());
  if (r.get()[0] == '\0')
    return std::string(verb) + " mount at " + shown_mount + ": (archive " + shown_archive + ")\n";
  return std::string(verb) + " directory " + shown + " inside mount " + shown_mount + " (archive " +
         shown_archive + ")\n";
}

// How the reporter names what the walker met.
EntryKind entry_kind(Met what) {
  switch (what) {
    case Met::SYMLINK:
      return EntryKind::SYMLINK;
    case Met::SPECIAL:
      return EntryKind::SPECIAL;
    case Met::HARD_LINK:
      return EntryKind::HARD_LINK;
    case Met::UNREACHABLE:
      return EntryKind::UNREACHABLE;
    case Met::GONE:
      return EntryKind::GONE;
    case Met::NOT_DIR:
      return EntryKind::NOT_DIR;
    case Met::STAT_FAILED:
      return EntryKind::STAT_FAILED;
    case Met::DIR_FAILED:
      return EntryKind::DIR_FAILED;
    case Met::LISTING_CUT:
      return EntryKind::LISTING_CUT;
    case Met::VANISHED:
      return EntryKind::VANISHED;
    case Met::NOT_RETRIED:
      return EntryKind::NOT_RETRIED;
  }
  return EntryKind::NONE;
}

// The refresh, or the check, of a tree: what it does with each entry, what
// it hands the reporter and its counts.
class TreeRun : public Visitor {
 public:
  TreeRun(int passes, bool checking, const RefreshHooks& hooks)
      : checking_(checking), hooks_(hooks) {
    reporter_ = hooks.reporter ? hooks.reporter : &own_reporter_;
    own_reporter_.set_progress(hooks.progress);
    counts.checking = checking;
    counts.walk = true;
    counts.passes = passes;
  }

  Reporter& reporter() { return *reporter_; }

  Visit file(int dir_fd, const char* name, const std::string& path, const struct stat& st,
             bool last_try) override {
    FileOutcome outcome;
    RefreshHooks with = hooks_;
    with.reporter = reporter_;
    with.outcome = &outcome;
    int result;
    if (checking_) {
      result = check_walk_entry(dir_fd, name, path.c_str(), st, &memory_.records, with);
    } else {
      note_medium(dir_fd, path, st);
      result = refresh_walk_entry(dir_fd, name, path.c_str(), counts.passes, st, memory_, with,
                                  !last_try);
    }
    if (result == REFRESH_TRY_AGAIN) {
      // A note, as the tool's other notes, carries no program name.
      hooks_before_line(hooks_);
      fprintf(stderr,
              "note: %s was opened by another process; tried again at the end of the walk\n",
              quote_name(path.c_str()).c_str());
      return Visit::AGAIN;
    }
    summary_add_file(counts, outcome);
    counts.unrecorded = memory_.unrecorded;
    if (hooks_.progress) hooks_.progress->walk_file_done(static_cast<uint64_t>(st.st_size));
    return Visit::DONE;
  }

  void not_tried_again(Met what, const std::string& path, const struct stat& st,
                       int error) override {
    met(what, path, error);
    if (hooks_.progress) hooks_.progress->walk_file_done(static_cast<uint64_t>(st.st_size));
  }

  void met(Met what, const std::string& path, int error) override {
    const EntryKind kind = entry_kind(what);
    reporter_->entry(kind, path.c_str(), error, checking_);
    ++(entry_fails(kind) ? counts.failed : counts.skipped);
  }

  // Files refreshed (or checked): those whose refresh (or check) returned 0;
  // skipped: links, special files, later names of a file, entries not
  // reached, directories gone, files not due (--older-than); failed:
  // regular files whose refresh (or check) failed, entries and directories
  // that could not be examined or read.
  RunSummary counts;

 private:
  // The once-per-file-system note about a medium that a rewrite does not
  // refresh. The entry's file system is its directory's (statfs of dir_fd).
  void note_medium(int dir_fd, const std::string& path, const struct stat& st) {
    if (!hooks_.notes) return;
    const std::string note = hooks_.notes->note_for(path.c_str(), st, dir_fd);
    if (note.empty()) return;
    hooks_before_line(hooks_);
    fputs(note.c_str(), stderr);
  }

  bool checking_;  // --check: each file compared with its record, nothing written
  const RefreshHooks& hooks_;
  Reporter own_reporter_;  // the human lines, when the run names no reporter
  Reporter* reporter_;
  RefreshMemory memory_;
};

// The counting pass: the size of every file the walk will refresh.
class Counter : public Visitor {
 public:
  explicit Counter(ProgressLine* line) : line_(line) {}
  Visit file(int, const char*, const std::string&, const struct stat& st, bool) override {
    line_->count_file(static_cast<uint64_t>(st.st_size));
    return Visit::DONE;
  }
  void met(Met, const std::string&, int) override {}

 private:
  ProgressLine* line_;
};

}  // namespace

int refresh_tree(const char* path, int passes, const RefreshHooks& hooks, size_t batch_files) {
  TreeRun run(passes, false, hooks);
  run.reporter().header(tree_header(path, "refreshing"));
  walk_in_disk_order(path, run, batch_files);
  run.reporter().summary(run.counts);
  return run.counts.failed != 0 ? 2 : 0;
}

int check_tree(const char* path, const RefreshHooks& hooks, size_t batch_files) {
  TreeRun run(0, true, hooks);
  run.reporter().header(tree_header(path, "checking"));
  walk_in_disk_order(path, run, batch_files);
  run.reporter().summary(run.counts);
  return run.counts.failed != 0 ? 2 : 0;
}

void count_tree(const char* path, ProgressLine* line) {
  line->count_begin();
  Counter counter(line);
  walk_tree(path, counter);
}

}  // namespace dunor
