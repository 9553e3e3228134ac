// The directory branch of the tool: a physical walk of a whole tree that
// refreshes every regular file beneath it and counts what it did.
#pragma once

#include <sys/stat.h>

#include <cstddef>

struct FTW;

namespace dunor {

// The most directory streams the walk holds open at once; deeper levels are
// still walked, the platform's walk recycles streams beyond that depth.
inline constexpr int WALK_MAX_OPEN_DIRS = 20;

// The walk's state. The walk callback takes no context argument, so it lives
// here: set by refresh_tree before the walk, read by it afterwards, and
// meaningful only during a refresh_tree call.
extern int walk_passes;         // pass count handed to every refresh
extern size_t files_refreshed;  // regular files whose refresh returned 0
extern size_t files_skipped;    // links, special files, entries that cannot be stat'ed or read
extern size_t files_failed;     // regular files whose refresh failed

// Prints the header line, walks `path` (a directory, as typed) without
// following symbolic links, refreshes every regular file with `passes`
// passes, and prints the summary. Returns the exit status: 0 when the walk
// ran and no file failed (skipped entries do not count), 2 otherwise.
int refresh_tree(const char* path, int passes);

// The nftw callback: refreshes a regular file, reports and counts a skipped
// entry. Always returns 0, so the walk never stops on its account.
int walk_visit(const char* path, const struct stat* sb, int type, struct FTW* position);

}  // namespace dunor
