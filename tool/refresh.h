// The in-place refresh of one regular file.
//
// The file is read whole into memory and digested with SHA-256; each pass
// then opens the existing file write-only (never truncated, never
// re-created, so it keeps its inode), writes the same bytes from offset 0 up
// with a seek before every write, restores the access and modification times
// and fsyncs. After each pass the file's cached pages are dropped, so the
// verification read comes from the medium, and its digest must equal the
// first one. Memory: the file's size plus two pieces.
//
// Another process may change the file at any moment; no lock is taken.
// Every size the refresh sees must equal the size it read, and before a pass
// writes a byte the file must still be exactly what the refresh itself last
// saw or left (device, inode, size and modification time), so that a write
// of someone else's is never reverted silently.
#pragma once

#include <sys/stat.h>

#include <cstddef>

namespace dunor {

// Reads and writes go a piece of this many bytes per call; the verification
// digests the file a piece at a time as it comes back, holding two pieces
// rather than a second copy of the file. The results are those of
// whole-file calls.
inline constexpr size_t REFRESH_PIECE_BYTES = size_t{8} << 20;

// The piece size in use: REFRESH_PIECE_BYTES, changed only by tests that
// put piece boundaries within reach of small files. At least 1.
extern size_t refresh_piece_bytes;

// Refreshes `path` with `passes` rewrite passes (a count of 0 or less runs
// no pass and only verifies). `path` is used exactly as given, for the file
// operations and in the messages; a symbolic link is followed. Prints exactly
// one line: the success line on standard output, or one diagnostic on
// standard error. Returns 0 when every pass was written and the verification
// digest equals the first one, -1 on any failure.
int refresh_file(const char* path, int passes);

// The same refresh for an entry met by a directory walk. `seen` is the
// entry's status as the walk took it (lstat). Nothing is followed: the entry
// is examined with lstat and opened with O_NOFOLLOW, and it must still be the
// file the walk saw (same device and inode), or the refresh refuses it
// without writing. Prints and returns as refresh_file.
int refresh_walk_entry(const char* path, int passes, const struct stat& seen);

}  // namespace dunor
