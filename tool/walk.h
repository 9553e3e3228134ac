// The directory branch of the tool: a physical walk of a whole tree that
// refreshes every regular file beneath it and counts what it did.
#pragma once

#include <cstddef>

#include "hooks.h"

namespace dunor {

// The most directories the walk holds open at once; deeper levels are
// still walked: beyond that depth the walk keeps the rest of an ancestor's
// entries in memory and closes it, never to read it again, and opens it
// again when it comes back, through ".." of its child or, when that is
// another directory now, by the names that led to it; each checked to be
// the directory it entered (device and inode).
inline constexpr int WALK_MAX_OPEN_DIRS = 20;

// The most regular files the refresh and the check of a tree hold at once,
// in walk order, to take them in the order their data lies on the disk
// (the physical offset of each one's first extent; disk_order.h), and the
// most directories such a batch spans: a batch is handed on once either
// is reached, or at the walk's end.
inline constexpr size_t WALK_BATCH_FILES = 4096;
inline constexpr size_t WALK_BATCH_DIRS = 64;

// Prints the header line, walks `path` (a directory, as typed) without
// following symbolic links, refreshes every regular file with `passes`
// passes (a file of several names once, under the first name met), and
// prints the summary. An entry or a directory that cannot be examined,
// opened or read (but for want of permission) counts as failed, with one
// diagnostic; the walk goes on. A file that another process opened during
// its refresh and left unchanged is tried again once at the walk's end,
// after a note; its line then comes last, and it counts once. Returns the
// exit status: 0 when no file or directory failed (skipped entries do not
// count), 2 otherwise. A stop
// signal (stop.h) ends the walk before its next entry; the summary is
// printed. The summary
// "summary: N files refreshed (P passes each), S skipped, F failed" ends in
// ", U without a record" when U > 0 files refreshed while records were in
// use were left without one.
// The files are refreshed a batch of `batch_files` at a time (as met, in
// walk order) in the order their data lies on the disk; a file whose place
// is not known (no data, not yet allocated, a file system that does not
// tell) keeps its position in the walk order. Each file's line is printed
// when it is refreshed; the directories are walked in pre-order, and the
// line of every other entry is printed as the walk meets it. A stop signal
// ends the batch before its next file.
// `hooks`: the run's progress line (erased before every line), rate cap
// and medium notes (one per file system, before its first file), and the
// reporter that prints every line of the walk but its diagnostics (null:
// the human lines). Paths are printed as quote_name gives them.
int refresh_tree(const char* path, int passes, const RefreshHooks& hooks = RefreshHooks{},
                 size_t batch_files = WALK_BATCH_FILES);

// --check of a tree: the same walk, in the same order (batches of
// `batch_files`), each regular file compared with its record
// (check_walk_entry, check.h) and nothing written. The header reads
// "checking directory PATH:" (or "checking mount at ..." and "checking
// directory ... inside mount ...", as for the refresh), the summary
// "summary: N files checked, S skipped, F failed", where checked files are
// those that match their record, have none or were modified since it, and
// failed ones changed without being modified, have a damaged record or
// could not be checked (and entries and directories that could not be
// read, as for the refresh).
// Returns 0, or 2 when anything failed. Of `hooks`, only the reporter is
// used.
int check_tree(const char* path, const RefreshHooks& hooks = RefreshHooks{},
               size_t batch_files = WALK_BATCH_FILES);

// The counting pass of a walk's progress line: the walk of refresh_tree,
// refreshing and printing nothing, that hands the size of each file it
// would refresh to line->count_file, after line->count_begin and before
// the caller's count_end. Every file the refresh will hand to a refresh
// is counted, each inode once, by the same rules.
void count_tree(const char* path, ProgressLine* line);
}  // namespace dunor
