// lzip compression of whole in-memory buffers, driven through lzlib's
// streaming interface.
//
// An entry's compressed data is exactly one lzip member: the encoder is
// opened with the largest member size, fed the content in the pieces it asks
// for, and read in chunks of LZIP_CHUNK_SIZE bytes into a growable buffer, so
// the output never needs its final size in advance. Decompression is the
// mirror image and additionally requires lzlib to end without an error, so
// that a truncated or damaged stream is refused rather than half-delivered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dunor {

// One row of the level table: what LZ_compress_open gets for a level.
struct LzipLevel {
  int dictionary_size;  // bytes
  int match_len_limit;
};

inline constexpr int LZIP_MAX_LEVEL = 9;

// Levels 0 to 9. Row 0 is the pair that selects lzlib's fast encoder; the
// entry pipeline never compresses at level 0 (level 0 means "stored"), but
// lzip_compress accepts it when called directly.
inline constexpr std::array<LzipLevel, LZIP_MAX_LEVEL + 1> LZIP_LEVELS = {{
    {65535, 16},
    {1 << 20, 16},
    {3 << 19, 20},
    {1 << 21, 24},
    {3 << 20, 32},
    {1 << 22, 32},
    {1 << 23, 32},
    {1 << 24, 32},
    {3 << 23, 32},
    {1 << 25, 32},
}};

// Bytes asked of lzlib per read, in both directions.
inline constexpr int LZIP_CHUNK_SIZE = 65536;

// Compresses content_len bytes of content (may be null when content_len is
// 0) as one lzip member at level 0 to 9. On success returns 0 and hands out
// a new heap block in *out_data (the caller frees it) holding *out_len bytes;
// an empty content still gives a complete, non-empty member. Returns -1 when
// the level is outside 0 to 9 or lzlib refuses, fails or stalls; nothing is
// handed out then (*out_data null, *out_len 0). Running out of memory while
// collecting the output ends the process through out_of_memory.
int lzip_compress(const uint8_t* content, uint64_t content_len, int level, uint8_t** out_data,
                  uint64_t* out_len);

// Decompresses len bytes of lzip data (may be null when len is 0). On
// success returns 0 and hands out the content as a new heap block in
// *out_content (caller frees; at least one byte is allocated even for an
// empty result) with its length in *out_len. Returns -1 for anything lzlib
// does not accept to the end without error (bad header, damaged or
// truncated member, trailing garbage); nothing is handed out then
// (*out_content null, *out_len 0). lzlib reports an empty input as a
// finished stream, so it decodes to an empty content; the entry decoder's
// digest check still decides whether that content is the entry's.
int lzip_decompress(const uint8_t* data, uint64_t len, uint8_t** out_content, uint64_t* out_len);

}  // namespace dunor
