// What a broken write lease says of the process that broke it.
//
// The kernel breaks the lease when another process opens the file or
// truncates it, and holds that process back until the holder lets go (or
// until /proc/sys/fs/lease-break-time has passed). The lease's own state
// tells a reader from a writer: a read open leaves it breaking to a read
// lease, an open for writing or a truncation to none. A writer whose open
// did not wait (O_NONBLOCK, as coreutils' truncate opens) has failed with
// EAGAIN and is gone: it broke the lease as a waiting writer does, but
// changes nothing. Only the kernel's table of locks (/proc/locks), which
// lists the processes waiting on each lease below it, tells the two apart.
#pragma once

#include <sys/stat.h>

#include <string>

namespace dunor {

// Who broke the lease.
enum class LeaseBreak {
  READER,   // an open for reading: it changes nothing
  GAVE_UP,  // an open for writing or a truncation that did not wait: nothing is changed
  WRITER,   // a process waits to write or truncate the file once the lease is let go
  GONE,     // the lease is no longer there (its break time passed, or the table was not
            // readable): the other process may have gone ahead
};

// The break of the write lease held on the file of status `st` (device
// and inode), whose F_GETLEASE now gives `lease` (F_RDLCK or F_UNLCK: not
// the write lease taken). Reads /proc/locks when the lease breaks to none.
LeaseBreak lease_break_of(int lease, const struct stat& st);

// The same judgement on `table`, the text of /proc/locks, for the lease
// breaking to none that this process (`pid` as the table shows it) holds
// on the file of status `st`: WRITER when a writer waits below it,
// GAVE_UP when none does, GONE when the table has no lease of it.
LeaseBreak lease_break_in(const std::string& table, const struct stat& st, long pid);

}  // namespace dunor
