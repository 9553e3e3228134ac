#include <cstdio>

#include "support/support.h"

int main(int argc, char** argv) {
  dunor::set_program_name(argv[0]);
  (void)argc;
  return 0;
}
