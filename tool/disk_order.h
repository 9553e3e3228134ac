// The order in which a walk takes a batch of files: by where their data
// lies on the disk, so that the head sweeps forward across a batch rather
// than seeking back and forth in the order of the directory listings.
//
// A file's place is the physical offset of its first extent, as the file
// system tells it (FIEMAP). Files whose place is not known keep their
// position: a file without data (empty, or holes only), one whose blocks
// are not yet allocated (written but not yet on the disk), one on a file
// system that does not tell (tmpfs, FUSE, network file systems), one that
// cannot be opened for reading. Where no place is known at all, the order
// is the walk's own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dunor {

// Where a file's data begins: on the device `dev`, at byte `offset`, when
// `known`.
struct DiskPlace {
  dev_t dev = 0;
  uint64_t offset = 0;
  bool known = false;
};

// The place of the first extent of the file open as `fd` (on `dev`):
// unknown when the file system does not answer FIEMAP, when the file has
// no extent, or when the extent's place is not yet decided.
DiskPlace first_extent_place(int fd, dev_t dev);

// The place of `name` in the directory open as `dir_fd`, which the walk saw
// as `seen` (a regular file): looked at without following anything and
// opened read-only without waiting (a file another process holds a lease
// on is not waited for) only when it is still the file seen; unknown
// otherwise.
DiskPlace entry_place(int dir_fd, const char* name, const struct stat& seen);

// The order in which to take the files of `places` (indices into it): the
// files of known place by device (in the order the batch first meets each
// device) and offset, those of equal place in their own order; a file of
// unknown place keeps its index, the others fill the positions left.
std::vector<size_t> disk_order(const std::vector<DiskPlace>& places);

}  // namespace dunor
