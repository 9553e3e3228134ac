/*
 * Allocation wrappers that route failure through out_of_memory, whose message prefix is the shared
 * program_name pointer.
 */
#include "support/support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dunor {

const char* program_name = "dunor";

void set_program_name(const char* name) { program_name = name; }

void out_of_memory() {
  fprintf(stderr, "%s: out of memory\n", program_name);
  exit(2);
}

void* xmalloc(size_t size) {
  void* p = malloc(size ? size : 1);
  if (!p) out_of_memory();
  return p;
}

void* xrealloc(void* ptr, size_t size) {
  // With size 0, realloc may free ptr and return null, which would be taken for exhaustion here.
  void* p = realloc(ptr, size ? size : 1);
  if (!p) out_of_memory();
  return p;
}

char* xstrdup(const char* s) {
  size_t len = strlen(s);
  char* p = static_cast<char*>(xmalloc(len + 1));
  memcpy(p, s, len + 1);
  return p;
}

}  // namespace dunor
