// The tree walk: nftw with FTW_PHYS alone, that is physical (links are
// reported, never followed), pre-order, crossing into other file systems and
// never changing the working directory. Entries are visited in the order
// their directories yield them; the paths printed are the walk's own, built
// from the path as typed.
//
// A link can replace an entry after the walk has seen it; the refresh of a
// walk's entry therefore follows nothing and checks that the file it opens
// is the one the walk saw.
#include "walk.h"

#include <ftw.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mount.h"
#include "refresh.h"
#include "support/guard.h"
#include "support/support.h"

namespace dunor {

int walk_passes = 1;
size_t files_refreshed = 0;
size_t files_skipped = 0;
size_t files_failed = 0;

namespace {

// The line that says what is about to be refreshed: a plain directory, the
// mount point of a dunor mount (named as the mount table gives it), or a
// directory inside one.
void print_tree_header(const char* path) {
  char* archive = nullptr;
  char* mount_point = nullptr;
  char* remainder = nullptr;
  if (lookup_mount(path, &archive, &mount_point, &remainder) != 0) {
    printf("refreshing directory %s:\n", path);
    return;
  }
  MallocPtr<char> a(archive), m(mount_point), r(remainder);
  if (r.get()[0] == '\0') {
    printf("refreshing mount at %s: (archive %s)\n", m.get(), a.get());
  } else {
    printf("refreshing directory %s inside mount %s (archive %s)\n", path, m.get(), a.get());
  }
}

}  // namespace

int walk_visit(const char* path, const struct stat* sb, int type, struct FTW* position) {
  (void)position;
  switch (type) {
    case FTW_F:
      if (S_ISREG(sb->st_mode)) {
        if (refresh_walk_entry(path, walk_passes, *sb) == 0) {
          ++files_refreshed;
        } else {
          ++files_failed;
        }
      } else {
        ++files_skipped;
        printf("skipped (not a regular file): %s\n", path);
      }
      break;
    case FTW_D:
    case FTW_DP:
      break;
    case FTW_SL:
    case FTW_SLN:
      ++files_skipped;
      printf("skipped (symlink): %s\n", path);
      break;
    default:  // FTW_DNR, FTW_NS and anything the platform adds
      ++files_skipped;
      fprintf(stderr, "%s: cannot access %s; skipped\n", program_name, path);
      break;
  }
  return 0;
}

int refresh_tree(const char* path, int passes) {
  print_tree_header(path);
  walk_passes = passes;
  files_refreshed = 0;
  files_skipped = 0;
  files_failed = 0;
  if (nftw(path, walk_visit, WALK_MAX_OPEN_DIRS, FTW_PHYS) != 0) {
    fprintf(stderr, "%s: cannot walk %s: %s\n", program_name, path, strerror(errno));
    return 2;
  }
  printf("summary: %zu file%s refreshed (%d pass%s each), %zu skipped, %zu failed\n",
         files_refreshed, files_refreshed == 1 ? "" : "s", passes, passes == 1 ? "" : "es",
         files_skipped, files_failed);
  return files_failed != 0 ? 2 : 0;
}

}  // namespace dunor
