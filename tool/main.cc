// dunor_refresh <path> [n]: the entry point. Checks the arguments, decides
// from the path's type whether one file or a whole tree is refreshed, and
// turns the outcome into the exit status: 0 success, 1 usage error, 2 any
// other failure.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mount.h"
#include "refresh.h"
#include "stop.h"
#include "support/guard.h"
#include "support/support.h"
#include "walk.h"

namespace dunor {
namespace {

// Writes the usage text to standard error with `name` in it.
void print_usage(const char* name) {
  fprintf(stderr,
          "usage: %s <path> [n]\n"
          "  <path> may be a file, a directory, or a mount point.\n"
          "  n = rewrite passes, 1-3, default 1. n outside 1..3 is a\n"
          "  usage error.\n"
          "  The file is read into memory, then each pass rewrites it\n"
          "  in place (same inode: O_WRONLY, write from offset 0,\n"
          "  fsync). SHA-256 before the first pass and after the last\n"
          "  pass must match; both hashes are reported.\n"
          "  A directory (or mount point) is refreshed recursively:\n"
          "  every regular file under it, symlinks and special files\n"
          "  skipped. An .dunor archive file that is currently\n"
          "  mounted is refused.\n"
          "  Caveats: copy-on-write filesystems (btrfs, ZFS) may\n"
          "  allocate new blocks instead of rewriting the same\n"
          "  sectors, and SSD wear-levelling means a rewrite does\n"
          "  not hit the same cells \u2014 this is for ext4-style\n"
          "  overwrite filesystems on older spinning disks.\n",
          name);
}

// Parses the pass count: digits read, nothing after them, and a value of
// 1, 2 or 3 as strtol returns it. Returns the count, or 0 when invalid.
int parse_passes(const char* arg) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(arg, &end, 10);
  if (end == arg || *end != '\0' || value < 1 || value > 3) return 0;
  return static_cast<int>(value);
}

// The branch for a regular file named on the command line. An archive that
// a running daemon serves is refused: the daemon's in-memory index would no
// longer match the file. A file inside a dunor mount is announced, since
// the write goes through FUSE. Failures of the mount checks only mean no
// refusal and no note.
int refresh_single_file(const char* path, int passes) {
  {
    MallocPtr<char> canonical(canonical_path(path));
    char* served_at = nullptr;
    if (find_mount_of_archive(canonical.get(), &served_at) == 1) {
      MallocPtr<char> mount_point(served_at);
      fprintf(stderr,
              "%s: %s is mounted on %s; unmount it before refreshing (refreshing under a live "
              "mount would corrupt the daemon's in-memory index)\n",
              program_name, path, mount_point.get());
      return 2;
    }
  }
  {
    char* archive = nullptr;
    char* mount_point = nullptr;
    char* remainder = nullptr;
    if (lookup_mount(path, &archive, &mount_point, &remainder) == 0) {
      MallocPtr<char> a(archive), m(mount_point), r(remainder);
      printf(
          "note: %s is inside mount %s (archive %s); the write goes through FUSE and the entry "
          "is re-encoded on repack\n",
          path, m.get(), a.get());
    }
  }
  return refresh_file(path, passes) == 0 ? 0 : 2;
}

int run(int argc, char** argv) {
  // An empty argument vector leaves the suite's default name in place.
  if (argc > 0 && argv[0]) set_program_name(argv[0]);
  std::set_new_handler(out_of_memory);
  install_stop_handlers();
  if (argc != 2 && argc != 3) {
    print_usage(program_name);
    return 1;
  }
  const char* path = argv[1];
  int passes = 1;
  if (argc == 3) {
    passes = parse_passes(argv[2]);
    if (passes == 0) {
      fprintf(stderr, "%s: invalid pass count '%s' (must be 1, 2 or 3)\n", program_name, argv[2]);
      print_usage(program_name);
      return 1;
    }
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    fprintf(stderr, "%s: cannot stat %s: %s\n", program_name, path, strerror(errno));
    return 2;
  }
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return refresh_single_file(path, passes);
    case S_IFDIR:
      return refresh_tree(path, passes);
    default:
      fprintf(stderr,
              "%s: %s is not a regular file or a directory (symlinks and special files are "
              "skipped)\n",
              program_name, path);
      print_usage(program_name);
      return 1;
  }
}

}  // namespace
}  // namespace dunor

int main(int argc, char** argv) {
  const int status = dunor::run(argc, argv);
  // A stop signal ends the run as the signal would have, once the file in
  // hand is left in order.
  if (const int signo = dunor::stop_signal()) return 128 + signo;
  return status;
}
