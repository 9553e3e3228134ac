// A look at a file that opens nothing, then the open of the very file
// looked at.
//
// Opening a FIFO, a device or a socket can act on its own, even for
// reading only: a FIFO waits for a writer, a tape rewinds when it is
// closed, a watchdog starts. The refresh and the check therefore open
// nothing they have not first seen to be a regular file, and nothing but
// the file seen. The look is an O_PATH descriptor: it names the inode
// without opening it (no driver, no FIFO, no access time is touched).
// Once its status is judged, the file is opened through the descriptor's
// link in /proc/self/fd, which leads to that inode and to no other,
// whatever has taken its name since.
//
// Where /proc is not mounted, the name is opened again instead, with
// O_NONBLOCK (a FIFO does not wait for a writer) and O_NOCTTY (a terminal
// does not become the controlling one), and the result must be the inode
// looked at. Such an open can reach a special file put in the file's
// place between the look and the open; it is refused by its status, but it
// was opened.
#pragma once

#include <sys/stat.h>

namespace dunor {

// The lines of a walk about an entry that is not a regular file, as the
// walk prints them (one %s: the entry's path).
inline constexpr const char* SKIPPED_LINK_LINE = "skipped (symlink): %s\n";
inline constexpr const char* SKIPPED_SPECIAL_LINE = "skipped (not a regular file): %s\n";

// Looks at `name` in `dir_fd`, following a symbolic link only when
// `follow`: an O_PATH descriptor (close-on-exec), or -1 with errno.
int look_open(int dir_fd, const char* name, bool follow);

// Opens the file that `look` names, whose status the look gave as
// `looked`, with `flags` (the access mode, and O_NOATIME or O_NONBLOCK
// where wanted; O_CLOEXEC and O_NOCTTY are added), through /proc/self/fd;
// without /proc, `name` in `dir_fd` again, as above. Returns the
// descriptor, or -1 with errno: the open's own error, or ESTALE when the
// name, opened again, led to another file than the one looked at.
int open_looked(int look, const struct stat& looked, int dir_fd, const char* name, bool follow,
                int flags);

// What an entry's status shows against the file expected of it.
enum class EntryIs {
  EXPECTED,  // a regular file, the one expected
  LINK,      // a symbolic link
  SPECIAL,   // a directory, FIFO, socket or device
  OTHER,     // another regular file, or nothing (the name is gone)
};

// Judges `now` against `expected` (device and inode; null: any regular
// file will do).
EntryIs judge_entry(const struct stat& now, const struct stat* expected);

// Judges what `name` in `dir_fd` (followed when `follow`) leads to now
// against `expected`: OTHER when it cannot be stat'ed.
EntryIs judge_name(int dir_fd, const char* name, bool follow, const struct stat& expected);

}  // namespace dunor
