// Process-wide program name and the allocation functions that never return
// null. Every diagnostic of the suite begins with program_name.
#pragma once

#include <cstddef>

namespace dunor {

// The name printed before every diagnostic ("%s: ..."). Starts as "dunor".
extern const char* program_name;

// Stores the pointer as given: no copy, no basename. The caller keeps the
// string alive for the rest of the process (argv[0] does).
void set_program_name(const char* name);

// Writes "<program_name>: out of memory\n" to standard error and exits with
// status 2. Installed as the new-handler by the tool, so that a failing
// operator new ends the run the same way.
[[noreturn]] void out_of_memory();

// malloc, realloc and strdup that never return null: a size of 0 allocates
// one byte, and failure calls out_of_memory. The caller frees with free().
void* xmalloc(size_t size);
void* xrealloc(void* ptr, size_t size);
char* xstrdup(const char* s);

}  // namespace dunor
