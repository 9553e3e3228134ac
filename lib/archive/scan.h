// Scanning an existing archive: check the archive header, walk the entries
// from header to header without reading any payload, and report where each
// entry lies. The scan checks structure only; payloads are verified entry by
// entry when they are decoded.
#pragma once

#include <cstdint>

namespace dunor {

// Where one entry lies in the archive.
struct EntryRef {
  char* path;             // the entry's path as read; the list owns it
  int64_t header_offset;  // file offset of the entry's 80-byte header
  uint64_t span;          // bytes the entry occupies: header, path, payload
  int is_dir;             // 1 when the header has ENTRY_FLAG_DIR, else 0
};

// The entries of one archive in file order, owned by the caller. It grows to
// 64 entries on its first append and doubles whenever it is full.
struct EntryList {
  EntryRef* entries;  // heap block, null while empty
  uint64_t count;     // entries in use
  uint64_t capacity;  // entries allocated
};

// Scans the archive file `path`. Returns 0 on success: the list holds one
// EntryRef per entry, *archive_size is the file's size and
// *end_marker_offset is that size minus 2. Returns -1 on any failure, after
// one diagnostic on standard error naming the file (none when only fstat
// failed).
//
// *version is set whenever the archive header's magic was right, also when
// the version was refused; *archive_param only when the header was accepted.
// The list is emptied once the archive header is accepted (whatever it held
// before is not freed: pass it in empty); on failures before that point it
// is not touched, on failures after it it is left empty with all its memory
// released. Each entry's header_offset plus its span is the offset of the
// next header.
int archive_scan(const char* path, int* version, uint32_t* archive_param, int64_t* archive_size,
                 EntryList* list, int64_t* end_marker_offset);

// Frees every path and the array, and sets the list to null, 0, 0. Accepts
// an empty list.
void entry_list_free(EntryList* list);

}  // namespace dunor
