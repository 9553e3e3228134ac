// Comparisons of file status that the refresh, the walk and the check
// share: whether two statuses are of one file, and whether a time moved.
#pragma once

#include <sys/stat.h>

#include <ctime>

namespace dunor {

// The same file: device and inode.
inline bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

inline bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The part of a file's status whose change means someone else wrote it or
// put another file in its place: the same file, of the same size and
// modification time.
inline bool same_file_state(const struct stat& a, const struct stat& b) {
  return same_inode(a, b) && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim);
}

}  // namespace dunor
