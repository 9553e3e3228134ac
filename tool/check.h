// The read-only check of one file against its refresh record.
//
// The file is read from start to end and digested with SHA-256 in a buffer
// of at most CHECK_BUFFER_BYTES, and the digest, the size and the
// modification time are compared with the record (record.h). The check
// writes nothing at all: no byte, no record, no time. It opens the file with
// O_NOATIME where the process may (the file's owner, or a process with
// CAP_FOWNER), so that the read does not even move the access time, and
// without it otherwise; it works on a read-only mount. The one exception:
// what a killed refresh kept of the file (kept_state.h) is put back first.
//
// One line per file: on standard output
//   "PATH: N bytes, sha256 HEX, matches its record of DATE"
//   "PATH: N bytes, sha256 HEX, no record"
//   "PATH: N bytes, sha256 HEX, modified since its record of DATE"
//                                                (written since its refresh)
// or one diagnostic on standard error: the silent-change report of
// record.h when size and modification time are as recorded and the digest
// is not, the report of a damaged record (a value that is not a record;
// the file is still read through, so that a read error is reported in its
// place), or the failure to open, read or stat the file. A file on a file
// system without user extended attributes is checked as one without a
// record, after the note of note_records_unsupported (once per RecordNotes).
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "hooks.h"
#include "record.h"

namespace dunor {

// The most bytes held at once while a file is read and digested: a read
// of that size is a long sequential request that a disk serves at its
// transfer rate.
inline constexpr size_t CHECK_BUFFER_BYTES = size_t{8} << 20;

// Checks `path`, a file named on the command line: a symbolic link is
// followed. It is looked at first and opened only as the regular file the
// look showed, as check_walk_entry says. `path` is used as given for the file calls, and in the
// messages as quote_name gives it (names.h).
// Prints exactly one line (and before it, at most, the note of `notes`).
// Returns 0 when the file matches its record, has none, or was modified
// since it; -1 on a silent change, a damaged record, or when the file
// cannot be checked. The outcome (report.h) goes to hooks.reporter (null:
// the human line), which prints the line or its JSON form, and is left in
// hooks.outcome when that is set; the other hooks are not used.
int check_file(const char* path, RecordNotes* notes, const RefreshHooks& hooks = RefreshHooks{});

// The same check for an entry met by a directory walk: `name` in the
// directory open as `dir_fd`, at `path` (as the walk built it, printed as
// quote_name gives it). `seen` is the entry's
// status as the walk took it (not followed). Nothing is followed, and
// nothing but the regular file the walk saw is opened: the entry is looked
// at relative to `dir_fd` (so that no path length limits the walk) through
// an O_PATH descriptor that opens nothing (look.h), and it must still be
// the file the walk saw (same device and inode), or it is not checked
// (-1). An entry that has become a symbolic link or a special file is
// skipped with the walk's own line for it and 1 is returned. Prints and
// returns as check_file otherwise.
int check_walk_entry(int dir_fd, const char* name, const char* path, const struct stat& seen,
                     RecordNotes* notes, const RefreshHooks& hooks = RefreshHooks{});

}  // namespace dunor
