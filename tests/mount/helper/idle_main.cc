// A process that does nothing until it is killed. Tests start it under a
// command line of their choosing (argv[0] included) and a working directory
// of their own, to stand for other programs in the process table.
#include <unistd.h>

int main() {
  for (;;) pause();
}
