#include "look.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_state.h"

namespace dunor {
namespace {

int nofollow(bool follow) {
  return follow ? 0 : O_NOFOLLOW;
}

// The name opened again where /proc is missing: it must still be the file
// looked at. O_NONBLOCK served only the open and is taken off again.
int open_again(const struct stat& looked, int dir_fd, const char* name, bool follow, int flags) {
  const int fd =
      ::openat(dir_fd, name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow(follow));
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || judge_entry(st, &looked) != EntryIs::EXPECTED) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int look_open(int dir_fd, const char* name, bool follow) {
  return ::openat(dir_fd, name, O_PATH | O_CLOEXEC | nofollow(follow));
}

int open_looked(int look, const struct stat& looked, int dir_fd, const char* name, bool follow,
                int flags) {
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", look);
  const int fd = ::open(link, flags | O_NOCTTY | O_CLOEXEC);
  // While the look is open its link exists wherever /proc is mounted.
  if (fd >= 0 || errno != ENOENT) return fd;
  return open_again(looked, dir_fd, name, follow, flags);
}

EntryIs judge_entry(const struct stat& now, const struct stat* expected) {
  if (S_ISLNK(now.st_mode)) return EntryIs::LINK;
  if (!S_ISREG(now.st_mode)) return EntryIs::SPECIAL;
  if (expected && !same_inode(now, *expected)) return EntryIs::OTHER;
  return EntryIs::EXPECTED;
}

EntryIs judge_name(int dir_fd, const char* name, bool follow, const struct stat& expected) {
  struct stat now;
  if (::fstatat(dir_fd, name, &now, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return EntryIs::OTHER;
  return judge_entry(now, &expected);
}

}  // namespace dunor
