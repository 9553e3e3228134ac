// Where a refresh does not do its job. Rewriting a file in place puts
// fresh magnetisation on the same sectors only on an overwrite-in-place
// file system on a spinning disk. Three kinds of place are told apart:
//  - a copy-on-write file system (btrfs, ZFS, bcachefs): the rewrite goes
//    to new blocks and the old sectors stay as they were;
//  - a file system without a disk (tmpfs, ramfs): there is nothing to
//    refresh;
//  - a block device that is not rotational (an SSD, as the device's
//    queue/rotational in sysfs says): the rewrite wears the device and
//    refreshes nothing.
// The file system's type comes from fstatfs; the device from st_dev through
// /sys/dev/block/MAJ:MIN (a partition is followed to its disk). Whatever
// cannot be found out says nothing: no note unless the answer is known.
//
// Apart from the medium, a file system shared beyond this machine (FUSE,
// NFS, CIFS/SMB, 9p and the like, by its fstatfs type) gets a note of its
// own: the write lease that keeps other processes out of a file while it
// is rewritten sees only this machine's opens, not a write made on another
// machine or below the FUSE layer.
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>

namespace dunor {

enum class MediumKind {
  FINE,            // nothing known against a refresh
  COPY_ON_WRITE,   // btrfs, zfs, bcachefs
  NO_DISK,         // tmpfs, ramfs
  NOT_ROTATIONAL,  // a block device whose queue says rotational 0
};

struct Medium {
  MediumKind kind = MediumKind::FINE;
  std::string what;  // the file system's name, or the device's ("nvme0n1")
  // The name of a file system shared beyond this machine ("fuse", "nfs"),
  // whose leases keep out only this machine's processes; empty otherwise.
  std::string shared;
};

// The kind of file system of an fstatfs f_type, with its name in *name;
// FINE (name untouched) for any type not listed above.
MediumKind medium_kind_of_fs_type(long f_type, std::string* name);

// Whether an fstatfs f_type is that of a file system shared beyond this
// machine (fuse, nfs, cifs, smb2, smb, 9p, ceph, afs, coda, gfs2, ocfs2,
// lustre), with its name in *name (untouched when it is not).
bool medium_shared_fs_type(long f_type, std::string* name);

// The medium of the open file `fd` whose status the caller has (fstatfs
// on it, no other call). Never fails: what cannot be found out is FINE.
Medium medium_of_fd(int fd, const struct stat& st);
// The same for a path whose status (stat, a link followed) the caller
// has: statfs on the path, nothing opened.
Medium medium_of_path(const char* path, const struct stat& st);

// The note lines for a file at `path` (printed quoted) on `medium`, each
// with its newline: the medium's (none for FINE), then the shared file
// system's (none when it is not shared); empty when neither applies. For
// example, one line each:
//   note: PATH is on a copy-on-write file system (btrfs); the rewrite goes
//     to new blocks and the old sectors stay as they were
//   note: PATH is on a file system without a disk (tmpfs); there is no
//     medium to refresh
//   note: PATH is on a device that is not rotational (nvme0n1); the
//     rewrite wears it and refreshes nothing
//   note: PATH is on a file system shared beyond this machine (nfs); its
//     lease keeps out only this machine's processes
std::string medium_note(const char* path, const Medium& medium);

// Once per file system: a walk asks before each file; the first file met
// on a file system gets that file system's note (if any), later files on
// it get nothing.
class MediumNotes {
 public:
  // The notes for the file at `path` whose status is `st` and which is
  // open as `fd` (or whose directory is), or empty when its file system
  // was met before or has nothing to say.
  std::string note_for(const char* path, const struct stat& st, int fd);

 private:
  std::set<dev_t> seen_;
};

// The reading of sysfs below another root, so that tests can hand it a
// tree of their own (a partition beside its disk). Not for use outside
// tests.
namespace medium_detail {

// rotational of the block device `dev` under `sys_root` (for /sys): 1 or 0
// with the device's name (the disk's, for a partition) in *name; -1 when
// it cannot be read. A loop device is not the medium: the answer is that of
// the device holding its backing file (a few loops deep at most).
int rotational_at(const char* sys_root, dev_t dev, std::string* name);

}  // namespace medium_detail
}  // namespace dunor
