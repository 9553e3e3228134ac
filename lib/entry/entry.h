// The entry pipeline: an entry's content to the payload stored behind its
// header, and back.
//
// Encoding, in a fixed order: SHA-256 of the content; lzip compression at
// the requested level, kept only when strictly smaller; the choice of a BCH
// code (explicit, or the smallest single codeword of the requested strength,
// or the m = 22 code of that strength split over several codewords); the
// CRC-16 of the data before protection; and the codewords themselves.
//
// Decoding undoes this and checks every step: BCH decoding of each codeword,
// the CRC-16, decompression and the SHA-256 against the header's digest.
// When the plain decoding fails or its result is rejected, the candidate
// list decoder offers up to ENTRY_DECODE_MAX_CANDIDATES alternatives, tried
// in order; the first that passes the CRC-16 and the digest is the content.
#pragma once

#include <cstdint>

#include "bch/code.h"

namespace dunor {

// What the caller asks of the encoder.
struct EntryEncodeOptions {
  // Correctable bit errors per codeword: 1, 2, 4, 8, 16 or 32. 0 or less
  // means no protection; any other positive value is refused.
  int32_t strength;
  // A code chosen by the caller, used unchanged (strength is then ignored);
  // null to choose by strength.
  const BchCode* code;
};

// Candidate slots the decoder offers the list decoder.
inline constexpr int ENTRY_DECODE_MAX_CANDIDATES = 16;

// Everything before protection. Digests content_len bytes of content into
// out_sha256 (32 bytes, written first and meaningful only on success),
// compresses at level (0 to 9; 0 stores) and keeps the compressed form only
// when it is strictly smaller, chooses the code, and computes the CRC-16 of
// the data when out_crc16 is non-null.
// On success returns 0 and hands out: *out_data, a new heap block of
// *out_data_size bytes that the caller frees (at least one byte allocated);
// *out_code, a row of the code table or null for no protection (never
// freed); *out_level_used, the level the data is stored with (0 when
// stored). Returns -1 when the level is outside 0 to 9, lzlib fails, or the
// strength is positive and not a family's; nothing is handed out then.
int entry_prepare(const uint8_t* content, uint64_t content_len, int level,
                  EntryEncodeOptions options, uint8_t** out_data, uint64_t* out_data_size,
                  const BchCode** out_code, int32_t* out_level_used, uint8_t out_sha256[32],
                  uint16_t* out_crc16);

// The whole encoder: entry_prepare, then the data framed as codewords of the
// chosen code (data_size + parity bytes per codeword; empty data is one
// parity-only codeword). Without a code the payload is the data itself.
// On success returns 0; *out_payload is a new heap block of *out_stored_size
// bytes that the caller frees, and the other outputs are the entry header's
// values: data_size, the code id (0 for none), the protected flag (0 or 1),
// the level used (the header's method), the SHA-256 and, when out_crc16 is
// non-null, the CRC-16. Returns -1 for entry_prepare's failures and when the
// codec writes another number of bytes than the framing gives; nothing is
// handed out then. Memory exhaustion ends the process through out_of_memory.
int entry_encode(const uint8_t* content, uint64_t content_len, int level,
                 EntryEncodeOptions options, uint8_t** out_payload, uint64_t* out_stored_size,
                 uint64_t* out_data_size, uint16_t* out_code_id, int32_t* out_protected,
                 int32_t* out_level_used, uint8_t out_sha256[32], uint16_t* out_crc16);

// Decompresses data (when compressed is non-zero) or copies it, and checks
// that the result's SHA-256 is expected_sha256. Returns the content as a new
// heap block of *out_len bytes (caller frees; at least one byte allocated),
// or null when decompression fails or the digest differs (*out_len is then
// left alone).
uint8_t* entry_verify_content(const uint8_t* data, uint64_t data_len, int32_t compressed,
                              const uint8_t expected_sha256[32], uint64_t* out_len);

// Prints the CRC-16 report on standard error: the "predates the CRC16
// migration" text when stored is 0 (entries written before entries carried
// a CRC-16 have 0 there), the plain mismatch text otherwise.
void report_crc16_mismatch(uint16_t stored, uint16_t computed);

// Decodes a payload of stored_size bytes into the entry's content, using the
// entry header's values: compressed (method != 0), protected (ENTRY_FLAG_BCH)
// and code_id, expected_sha256, data_size and stored_crc16.
// On success returns 0 and hands out the content as a new heap block of
// *out_content_size bytes (caller frees; at least one byte allocated).
// *out_corrected receives the bits corrected by the plain BCH decoding (0
// when the content came from the candidate list). Returns -1 when the
// content cannot be recovered and proven: wrong sizes for the code, an
// unknown code, or no decoding that passes the CRC-16 and the digest. Only a
// CRC-16 mismatch is reported in words (report_crc16_mismatch). On -1,
// *out_content is null and *out_content_size 0. The payload is only read.
int entry_decode(const uint8_t* payload, uint64_t stored_size, int32_t compressed,
                 int32_t is_protected, uint16_t code_id, const uint8_t expected_sha256[32],
                 uint64_t data_size, uint8_t** out_content, uint64_t* out_content_size,
                 int32_t* out_corrected, uint16_t stored_crc16);

}  // namespace dunor
