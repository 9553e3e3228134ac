// Temporary files beside an archive, and exact-length stream copies: an
// archive is rewritten into a hidden temporary file in its own directory
// (so that the final rename stays on one file system) by copying the parts
// that do not change.
#pragma once

#include <cstdint>
#include <cstdio>

namespace dunor {

inline constexpr size_t COPY_CHUNK_SIZE = 65536;

// The directory part of path as a new string the caller frees: "." without
// a '/', "/" when the only '/' is the first character, else everything
// before the last '/' ("a/b/" gives "a/b").
char* dir_of(const char* path);

// Creates "<dir_of(path)>/.dunor-tmp-XXXXXX" with mkstemp (new file, mode
// 0600) and opens it as a "w+b" stream. On success returns the stream and
// stores the file's name in *out_name, which the caller frees. On failure
// returns null and leaves *out_name alone: when the file cannot be created,
// after printing "cannot create temp file" with the name and the error;
// when the stream cannot be opened, silently, after removing the file.
FILE* create_temp_beside(const char* path, char** out_name);

// Copies exactly count bytes from in to out in chunks of at most
// COPY_CHUNK_SIZE. 0 when all were copied; -1 when the input ended or failed
// first, or the output took fewer bytes than given. Prints nothing; both
// streams stay open, positioned after what was read and written. A count of
// 0 touches neither stream.
int copy_stream(FILE* in, FILE* out, uint64_t count);

}  // namespace dunor
