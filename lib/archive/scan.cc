// Archive scanning: one pass front to back, reading 16 bytes of archive
// header and then, per entry, its 80-byte header and path, and seeking over
// its payload. The cost grows with the number of entries, not the archive's
// size.
//
// The scan trusts nothing it reads: a payload length is only used for a
// forward seek after checking that the target is a representable offset, and
// a payload the file cuts short shows up as a short read of the next header.
// Memory grows with the entries actually present in the file (each at least
// 81 bytes of it), never with a length field.
#include "archive/scan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/header.h"
#include "support/guard.h"
#include "support/support.h"

namespace dunor {

static_assert(sizeof(off_t) == 8, "the archive format needs 64-bit file offsets");

namespace {

constexpr uint64_t FIRST_CAPACITY = 64;

void append(EntryList* list, const EntryRef& ref) {
  if (list->count == list->capacity) {
    uint64_t cap = list->capacity ? list->capacity * 2 : FIRST_CAPACITY;
    if (cap > SIZE_MAX / sizeof(EntryRef)) out_of_memory();
    list->entries = static_cast<EntryRef*>(
        xrealloc(list->entries, static_cast<size_t>(cap) * sizeof(EntryRef)));
    list->capacity = cap;
  }
  list->entries[list->count++] = ref;
}

}  // namespace

void entry_list_free(EntryList* list) {
  for (uint64_t i = 0; i < list->count; ++i) free(list->entries[i].path);
  free(list->entries);
  list->entries = nullptr;
  list->count = 0;
  list->capacity = 0;
}

int archive_scan(const char* path, int* version, uint32_t* archive_param, int64_t* archive_size,
                 EntryList* list, int64_t* end_marker_offset) {
  FileGuard file(fopen(path, "rb"));
  if (!file) {
    fprintf(stderr, "%s: cannot open %s: %s\n", program_name, path, strerror(errno));
    return -1;
  }
  FILE* f = file.get();
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
  const int64_t file_size = st.st_size;

  int found = 0;
  int rc = archive_header_read_version(f, &found, archive_param);
  if (rc != -1 && version) *version = found;
  if (rc == -2 && found == 4) {
    fprintf(stderr,
            "%s: %s is an DUNR v4 archive, which predates the CRC16 migration (v5); re-create it "
            "with dunor -c -- it cannot be read by this version\n",
            program_name, path);
    return -1;
  }
  if (rc == -2) {
    fprintf(stderr,
            "%s: %s is an DUNR archive of unsupported version %d (this version reads v%d only)\n",
            program_name, path, found, ARCHIVE_VERSION);
    return -1;
  }
  if (rc != 0) {
    fprintf(stderr, "%s: %s is not an dunor archive (bad magic/version)\n", program_name, path);
    return -1;
  }

  list->entries = nullptr;
  list->count = 0;
  list->capacity = 0;

  const char* problem = nullptr;
  for (;;) {
    const int64_t header_offset = ftello(f);
    EntryHeader h;
    rc = entry_header_read(f, &h);
    if (rc == 1) {
      if (header_offset == file_size - 2 && ftello(f) == file_size) {
        *archive_size = file_size;
        *end_marker_offset = file_size - 2;
        return 0;
      }
      problem = "has trailing bytes after the end marker";
      break;
    }
    if (rc != 0) {
      problem = "is truncated or has a corrupt entry header";
      break;
    }
    // The span counts the path bytes as stored, which is where the reader
    // stopped; it differs from the path's string length only for a path with
    // a zero byte inside, and keeps header_offset + span on the next header.
    const int64_t payload_offset = ftello(f);
    const uint64_t stored = h.stored_size;
    append(list, EntryRef{h.path, header_offset,
                          static_cast<uint64_t>(payload_offset - header_offset) + stored,
                          (h.flags & ENTRY_FLAG_DIR) ? 1 : 0});
    // A payload that does not fit in a file offset counted forward from here
    // cannot be in the file; checked before the cast, which would wrap.
    if (payload_offset < 0 || stored > static_cast<uint64_t>(INT64_MAX - payload_offset) ||
        fseeko(f, static_cast<off_t>(stored), SEEK_CUR) != 0) {
      problem = "is truncated";
      break;
    }
  }
  fprintf(stderr, "%s: %s %s\n", program_name, path, problem);
  entry_list_free(list);
  return -1;
}

}  // namespace dunor
