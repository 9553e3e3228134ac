#include "medium.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "names.h"
#include "support/guard.h"

namespace dunor {
namespace {

// f_type values of statfs (include/uapi/linux/magic.h and the file
// systems' own sources).
struct FsType {
  unsigned long magic;
  const char* name;
  MediumKind kind;
};

constexpr FsType FS_TYPES[] = {
    {0x9123683EUL, "btrfs", MediumKind::COPY_ON_WRITE},
    {0x2FC12FC1UL, "zfs", MediumKind::COPY_ON_WRITE},
    {0xCA451A4EUL, "bcachefs", MediumKind::COPY_ON_WRITE},
    {0x01021994UL, "tmpfs", MediumKind::NO_DISK},
    {0x858458F6UL, "ramfs", MediumKind::NO_DISK},
};

// f_type values of file systems shared beyond this machine: network and
// cluster file systems, and FUSE, whose daemon may serve anything (a
// network store, or a layer whose files are written below it).
struct SharedFsType {
  unsigned long magic;
  const char* name;
};

constexpr SharedFsType SHARED_FS_TYPES[] = {
    {0x65735546UL, "fuse"},   {0x00006969UL, "nfs"},  {0xFF534D42UL, "cifs"},
    {0xFE534D42UL, "smb2"},   {0x0000517BUL, "smb"},  {0x01021997UL, "9p"},
    {0x00C36400UL, "ceph"},   {0x6B414653UL, "afs"},  {0x5346414FUL, "afs"},
    {0x73757245UL, "coda"},   {0x01161970UL, "gfs2"}, {0x7461636FUL, "ocfs2"},
    {0x0BD00BD0UL, "lustre"},
};

// f_type is a signed long that carries the unsigned 32-bit magic.
unsigned long magic_of(long f_type) {
  return static_cast<unsigned long>(f_type) & 0xFFFFFFFFUL;
}

// Reads the first byte of `file`: '0' gives 0, '1' gives 1, else -1.
int read_flag(const char* file) {
  FdGuard fd(open(file, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  char c = 0;
  if (read(fd.get(), &c, 1) != 1) return -1;
  return c == '0' ? 0 : c == '1' ? 1 : -1;
}

bool exists(const char* file) {
  return access(file, F_OK) == 0;
}

// The backing file of the loop device whose sysfs directory is `dir`, or
// "" when it is no loop device or has none.
std::string loop_backing_file(const std::string& dir) {
  FdGuard fd(open((dir + "/loop/backing_file").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  char buf[PATH_MAX + 1];
  const ssize_t n = read(fd.get(), buf, PATH_MAX);
  if (n <= 0) return "";
  std::string file(buf, static_cast<size_t>(n));
  if (!file.empty() && file.back() == '\n') file.pop_back();
  return file;
}

// How many loop devices on loop devices are followed to the disk below.
constexpr int MAX_LOOP_DEPTH = 4;

}  // namespace

MediumKind medium_kind_of_fs_type(long f_type, std::string* name) {
  const unsigned long magic = magic_of(f_type);
  for (const FsType& t : FS_TYPES) {
    if (t.magic == magic) {
      *name = t.name;
      return t.kind;
    }
  }
  return MediumKind::FINE;
}

bool medium_shared_fs_type(long f_type, std::string* name) {
  const unsigned long magic = magic_of(f_type);
  for (const SharedFsType& t : SHARED_FS_TYPES) {
    if (t.magic == magic) {
      *name = t.name;
      return true;
    }
  }
  return false;
}

namespace medium_detail {

namespace {

int rotational_below(const char* sys_root, dev_t dev, std::string* name, int depth) {
  char link[PATH_MAX];
  int n = snprintf(link, sizeof link, "%s/dev/block/%u:%u", sys_root, major(dev), minor(dev));
  if (n < 0 || static_cast<size_t>(n) >= sizeof link) return -1;
  MallocPtr<char> device(realpath(link, nullptr));
  if (!device) return -1;
  std::string dir = device.get();
  // A partition's directory lies inside its disk's and has no queue.
  char file[PATH_MAX];
  snprintf(file, sizeof file, "%s/partition", dir.c_str());
  if (exists(file)) {
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return -1;
    dir.resize(slash);
  }
  // A loop device's own flag says nothing of the disk its image lies on.
  const std::string backing = loop_backing_file(dir);
  if (!backing.empty()) {
    struct stat st;
    if (depth >= MAX_LOOP_DEPTH || stat(backing.c_str(), &st) != 0 || major(st.st_dev) == 0)
      return -1;
    return rotational_below(sys_root, st.st_dev, name, depth + 1);
  }
  n = snprintf(file, sizeof file, "%s/queue/rotational", dir.c_str());
  if (n < 0 || static_cast<size_t>(n) >= sizeof file) return -1;
  const int rotational = read_flag(file);
  if (rotational < 0) return -1;
  *name = dir.substr(dir.rfind('/') + 1);
  return rotational;
}

}  // namespace

int rotational_at(const char* sys_root, dev_t dev, std::string* name) {
  return rotational_below(sys_root, dev, name, 0);
}

}  // namespace medium_detail

namespace {

// The medium a file lies on, from its file system's status and its own.
Medium medium_of(const struct statfs* fs, const struct stat* st) {
  Medium m;
  if (fs) {
    (void)medium_shared_fs_type(static_cast<long>(fs->f_type), &m.shared);
    m.kind = medium_kind_of_fs_type(static_cast<long>(fs->f_type), &m.what);
    if (m.kind != MediumKind::FINE) return m;
  }
  // Anonymous devices (major 0: FUSE, overlays, network file systems) have
  // no block device to ask.
  if (!st || major(st->st_dev) == 0) return m;
  std::string device;
  if (medium_detail::rotational_at("/sys", st->st_dev, &device) == 0) {
    m.kind = MediumKind::NOT_ROTATIONAL;
    m.what = device;
  }
  return m;
}

}  // namespace

Medium medium_of_fd(int fd, const struct stat& st) {
  struct statfs fs;
  return medium_of(fstatfs(fd, &fs) == 0 ? &fs : nullptr, &st);
}

Medium medium_of_path(const char* path, const struct stat& st) {
  struct statfs fs;
  return medium_of(statfs(path, &fs) == 0 ? &fs : nullptr, &st);
}

namespace {

// The line about a file system shared beyond this machine; empty when the
// file system is not one.
std::string shared_note(const std::string& name, const Medium& medium) {
  if (medium.shared.empty()) return "";
  return "note: " + name + " is on a file system shared beyond this machine (" +
         quote_name(medium.shared.c_str()) +
         "); its lease keeps out only this machine's processes\n";
}

// The line about the medium itself; empty for FINE.
std::string kind_note(const std::string& name, const Medium& medium) {
  const std::string what = quote_name(medium.what.c_str());
  switch (medium.kind) {
    case MediumKind::COPY_ON_WRITE:
      return "note: " + name + " is on a copy-on-write file system (" + what +
             "); the rewrite goes to new blocks and the old sectors stay as they were\n";
    case MediumKind::NO_DISK:
      return "note: " + name + " is on a file system without a disk (" + what +
             "); there is no medium to refresh\n";
    case MediumKind::NOT_ROTATIONAL:
      return "note: " + name + " is on a device that is not rotational (" + what +
             "); the rewrite wears it and refreshes nothing\n";
    case MediumKind::FINE:
      break;
  }
  return "";
}

}  // namespace

std::string medium_note(const char* path, const Medium& medium) {
  const std::string name = quote_name(path);
  return kind_note(name, medium) + shared_note(name, medium);
}

std::string MediumNotes::note_for(const char* path, const struct stat& st, int fd) {
  if (!seen_.insert(st.st_dev).second) return "";
  return medium_note(path, medium_of_fd(fd, st));
}

}  // namespace dunor
