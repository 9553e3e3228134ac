// The in-place refresh of one regular file.
//
// The file is opened once, read and write, and that one descriptor serves
// the whole refresh: the file is read a window at a time (below) and
// digested with SHA-256; each pass over a window writes the same bytes in
// place (never truncated, never re-created, so it keeps its inode), with a
// seek from the start of the file before every write, puts back what the
// writes took from the file and fsyncs; after each pass the window's cached
// pages are dropped, so the verification read of the whole file, on the
// same descriptor, comes from the medium, and its digest must equal the
// first one. Memory: two windows and two pieces (below).
//
// Nobody else writes while the refresh writes: it holds a write lease on
// the file from before the first read to the end. A file that another
// process has open cannot be leased and is refused untouched. When another
// process opens or truncates the file, the kernel breaks the lease and
// holds that process back until the refresh lets go: the refresh stops
// before its next piece, puts the times back and lets go, and the other
// process's work goes ahead. It reports the file as modified by another
// process when that process waits to write it, and as opened by another
// process, not refreshed, when it only reads or gave up without waiting
// (lease_break.h). A file removed or renamed during its refresh (its name
// no longer leads to it) is reported so. A file that
// cannot be leased (a file system that grants no lease, a file the caller
// may write but does not own) is refused before anything is read, unless
// the run's hooks say to go without: then a note says so and the refresh
// relies on checks alone: every size it sees must equal the size it read,
// and before a pass writes a byte the file must still be exactly what the
// refresh read or left (device, inode, size and modification time), so that
// a write of someone else's between passes is not reverted silently; one
// that lands during a pass is not seen.
//
// What a write takes away is put back after each pass: the set-user-ID and
// set-group-ID bits (cleared by the kernel on a write by a process without
// CAP_FSETID) and the file capabilities (security.capability, removed on
// every write). A file whose bits or capabilities this process could not
// put back is refused before anything is written. The access and
// modification times are put back on every way out once the refresh has
// read or written the file (best effort: a file the caller may write but
// does not own keeps the times of the rewrite). Before the first write all
// of it is kept durably in an attribute of the file (kept_state.h), so that
// a kill loses nothing: the next run that meets the file puts it back.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "digests.h"
#include "hooks.h"
#include "record.h"

namespace dunor {

// Reads and writes go a piece of this many bytes per call; between pieces
// the refresh checks its lease, the file's size and the stop signals. The
// verification digests the file a piece at a time as it comes back,
// holding two pieces rather than a second copy of the file. The results
// are those of whole-file calls.
inline constexpr size_t REFRESH_PIECE_BYTES = size_t{8} << 20;

// The refresh works through a file a window at a time: it reads a window,
// takes it into the digest of the whole file and rewrites it once per pass,
// each pass over the window synced and its pages dropped, before it reads
// the next; the verification then reads the whole file back. Memory is two
// windows (one read while the hasher takes in the other; a smaller file is
// held whole, once) and two pieces, whatever the file's size. Holes are neither read nor written:
// only the file's data runs are (SEEK_DATA and SEEK_HOLE, where the file system has them), so a
// sparse file keeps its holes and a preallocated one its unwritten extents; the digest covers the
// whole content, holes as zeros.
inline constexpr size_t REFRESH_WINDOW_BYTES = size_t{32} << 20;

// The piece and window sizes in use: REFRESH_PIECE_BYTES and
// REFRESH_WINDOW_BYTES, changed only by tests that put piece and window
// boundaries within reach of small files. At least 1.
extern size_t refresh_piece_bytes;
extern size_t refresh_window_bytes;

// What the refreshes of one run remember between files: the file systems
// whose missing leases a note has named already, so that a walk says so
// once per file system; how many files were left without a record.
struct RefreshMemory {
  std::vector<dev_t> unleased_devices;
  RecordNotes records;  // the note about file systems without user attributes
  // Files refreshed while records were in use whose record was not stored
  // (it could not be written, or their file system keeps no user
  // attributes).
  size_t unrecorded = 0;
  // The workers that hash the blocks of large files, started with the
  // first such file and kept for the run.
  std::unique_ptr<BlockPool> pool;
  BlockPool* block_pool() {
    if (!pool) pool = std::make_unique<BlockPool>(block_pool_workers());
    return pool.get();
  }
};

// Refreshes `path` with `passes` rewrite passes (a count of 0 or less runs
// no pass and only verifies). `path` is used exactly as given for the file
// operations, and in the messages as quote_name gives it (names.h); a
// symbolic link is followed. `hooks` are the run's progress line and rate
// cap: each read and write asks for what the cap allows and reports the
// bytes it moved, and the progress line is erased before every line. Prints
// exactly one line: the success line on standard output, or one diagnostic
// on standard error (a note about leases or a damaged record may come
// before either); the outcome (report.h) goes to hooks.reporter, which
// prints the success line or its JSON form, and is left in hooks.outcome
// when that is set. Returns
// 0 when every pass was written and the verification digest equals the
// first one, -1 on any failure, a stop signal included (see stop.h).
int refresh_file(const char* path, int passes, const RefreshHooks& hooks = RefreshHooks{});

// The same refresh for an entry met by a directory walk: `name` in the
// directory open as `dir_fd`, at `path` (as the walk built it, printed as
// quote_name gives it). `seen` is the entry's
// status as the walk took it (not followed). Nothing is followed, and
// nothing but the regular file the walk saw is opened: the entry is looked
// at through an O_PATH descriptor that opens nothing (look.h), and only
// when that shows the file the walk saw (same device and inode) is that
// very inode opened. An entry that has become a symbolic link or a special
// file is skipped with the walk's own line for it ("skipped (symlink):
// PATH", "skipped (not a regular file): PATH") and 1 is returned; another
// file in its place is refused without writing. Prints as refresh_file;
// returns as it does, or 1 for an entry skipped (so is one not due).
//
// With `retry_later`, a refresh stopped by another process's open that
// changed nothing (a reader's, or one that gave up) prints nothing and
// returns REFRESH_TRY_AGAIN: the walk tries the file again later, and says
// so. Without it, that file gets OPENED_ELSEWHERE_LINE and -1.
int refresh_walk_entry(int dir_fd, const char* name, const char* path, int passes,
                       const struct stat& seen, RefreshMemory& memory,
                       const RefreshHooks& hooks = RefreshHooks{}, bool retry_later = false);

// What refresh_walk_entry returns, asked to leave it to its caller, for a
// file that another process opened during its refresh without changing
// it: nothing of the file is lost, and nothing is printed.
inline constexpr int REFRESH_TRY_AGAIN = -2;

// The refresh's words for a file that another process opened during its
// refresh without changing it, and for one whose name no longer leads to
// it (two %s: the program's name and the path, as printed).
inline constexpr const char* OPENED_ELSEWHERE_LINE =
    "%s: %s was opened by another process during its refresh; not refreshed (nothing of it was "
    "lost)\n";
inline constexpr const char* VANISHED_LINE =
    "%s: %s was removed or renamed during its refresh; not refreshed\n";

}  // namespace dunor
