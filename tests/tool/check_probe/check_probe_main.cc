// dunor_check_probe [--walk] PATH: checks PATH as the tool checks a file
// named on the command line, or, with --walk, as the walk checks an entry
// it has just lstat'ed. Exit status 0 when the check returns 0, 2 when it
// fails, 1 on a usage error.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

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
    struct stat seen;
    if (lstat(path, &seen) != 0) {
      perror(path);
      return 1;
    }
    rc = dunor::check_walk_entry(path, seen, &notes);
  } else {
    rc = dunor::check_file(path, &notes);
  }
  return rc == 0 ? 0 : 2;
}
