/*
 * Provides the steps for rewriting a file by way of a temporary one: dir_of finds the target's
 * directory, create_temp_beside opens a new file there, and copy_stream fills it from another
 * stream. Guards own the intermediate strings and the chunk, so early returns free them.
 */
#include "archive/tempfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/guard.h"
#include "support/support.h"

namespace dunor {

char* dir_of(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) return xstrdup(".");
  if (slash == path) return xstrdup("/");
  size_t n = static_cast<size_t>(slash - path);
  char* dir = static_cast<char*>(xmalloc(n + 1));
  memcpy(dir, path, n);
  dir[n] = '\0';
  return dir;
}

FILE* create_temp_beside(const char* path, char** out_name) {
  MallocPtr<char> dir(dir_of(path));
  // The suffix "/.dunor-tmp-XXXXXX" takes 18 characters and the terminator one, so 20 is enough.
  size_t size = strlen(dir.get()) + 20;
  MallocPtr<char> name(xmalloc(size));
  snprintf(name.get(), size, "%s/.dunor-tmp-XXXXXX", dir.get());
  dir.reset();

  int fd = mkstemp(name.get());
  if (fd < 0) {
    // Saved at once, because later library calls may change errno.
    int err = errno;
    fprintf(stderr, "%s: cannot create temp file %s: %s\n", program_name, name.get(),
            strerror(err));
    return nullptr;
  }
  FILE* f = fdopen(fd, "w+b");
  if (!f) {
    close(fd);
    unlink(name.get());
    return nullptr;
  }
  *out_name = name.release();
  return f;
}

int copy_stream(FILE* in, FILE* out, uint64_t count) {
  if (count == 0) return 0;
  MallocPtr<unsigned char> chunk(xmalloc(COPY_CHUNK_SIZE));
  while (count > 0) {
    size_t want = count < COPY_CHUNK_SIZE ? static_cast<size_t>(count) : COPY_CHUNK_SIZE;
    size_t got = fread(chunk.get(), 1, want, in);
    // A short read is still written and the loop goes on; only zero bytes means end of input or an
    // error.
    if (got == 0) return -1;
    if (fwrite(chunk.get(), 1, got, out) != got) return -1;
    count -= got;
  }
  return 0;
}

}  // namespace dunor
