// dunor_check_probe [--walk] PATH: checks PATH as the tool checks a file
// named on the command line, or, with --walk, as the walk checks an entry
// of a directory it holds open. Exit status 0 when the check returns 0 or
// skips the entry (1, as the walk counts it), 2 when it fails, 1 on a usage
// error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "check.h"
#include "support/support.h"

int main(int argc, char** argv) {
  if (argc > 0 && argv[0]) dunor::set_program_name(argv[0]);
  const bool walk = argc == 3 && strcmp(argv[1], "--walk") == 0;
  if (argc != 2 && !walk) {
    fprintf(stderr, "usage: %s [--walk] PATH\n", dunor::program_name);
    return 1;
  }
  const char* path = argv[argc - 1];
  dunor::RecordNotes notes;
  int rc;
  if (walk) {
    // As the walk meets an entry: its directory open, the entry taken
    // without following, then checked by its name in that directory.
    const char* slash = strrchr(path, '/');
    const std::string dir = slash ? std::string(path, slash == path ? 1 : slash - path) : ".";
    const char* name = slash ? slash + 1 : path;
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat seen;
    if (dir_fd < 0 || fstatat(dir_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      perror(path);
      return 1;
    }
    rc = dunor::check_walk_entry(dir_fd, name, path, seen, &notes);
    close(dir_fd);
  } else {
    rc = dunor::check_file(path, &notes);
  }
  return rc >= 0 ? 0 : 2;
}
