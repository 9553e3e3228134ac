// The entry pipeline's stages that need no codec: digesting, compressing
// and choosing the code of new data, and checking decoded data against the
// header's digest.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "archive/checksum.h"
#include "entry/entry.h"
#include "entry/lzip.h"
#include "support/guard.h"
#include "support/sha256.h"
#include "support/support.h"

namespace dunor {

namespace {

// Fallback codes by strength, used when no single codeword of that strength
// holds the data: the m = 22 row of the choice table.
const BchCode* fallback_code(int strength) {
  if (strength < 1 || strength > 32 || BCH_STRENGTH_COLUMN[strength] < 0) return nullptr;
  return bch_code_by_id(BCH_CHOICE_TABLE[BCH_MAX_M - BCH_MIN_M][BCH_STRENGTH_COLUMN[strength]]);
}

// A fresh copy of len bytes; at least one byte is allocated so that the
// copy of an empty buffer is not mistaken for a failure.
uint8_t* copy_bytes(const uint8_t* src, uint64_t len) {
  uint8_t* p = static_cast<uint8_t*>(xmalloc(len));
  if (len) memcpy(p, src, len);
  return p;
}

}  // namespace

int entry_prepare(const uint8_t* content, uint64_t content_len, int level,
                  EntryEncodeOptions options, uint8_t** out_data, uint64_t* out_data_size,
                  const BchCode** out_code, int32_t* out_level_used, uint8_t out_sha256[32],
                  uint16_t* out_crc16) {
  *out_code = nullptr;
  *out_level_used = level;
  *out_data = nullptr;
  *out_data_size = 0;
  sha256_digest(content, content_len, out_sha256);

  MallocPtr<uint8_t> data;
  uint64_t data_size = 0;
  if (level != 0) {
    uint8_t* packed = nullptr;
    uint64_t packed_len = 0;
    if (lzip_compress(content, content_len, level, &packed, &packed_len) != 0) return -1;
    data.reset(packed);
    data_size = packed_len;
    if (packed_len >= content_len) data.reset();  // did not shrink: store instead
  }
  if (!data) {
    data.reset(copy_bytes(content, content_len));
    data_size = content_len;
    *out_level_used = 0;
  }

  const BchCode* code = nullptr;
  if (options.code) {
    code = options.code;
  } else if (options.strength > 0) {
    code = bch_choose_code(data_size, options.strength);
    if (!code) code = fallback_code(options.strength);
    if (!code) return -1;  // a strength of no family
  }

  if (out_crc16) *out_crc16 = crc16_compute(data.get(), data_size);
  *out_data = data.release();
  *out_data_size = data_size;
  *out_code = code;
  return 0;
}

uint8_t* entry_verify_content(const uint8_t* data, uint64_t data_len, int32_t compressed,
                              const uint8_t expected_sha256[32], uint64_t* out_len) {
  MallocPtr<uint8_t> content;
  uint64_t len = 0;
  if (compressed) {
    uint8_t* out = nullptr;
    if (lzip_decompress(data, data_len, &out, &len) != 0) return nullptr;
    content.reset(out);
  } else {
    content.reset(copy_bytes(data, data_len));
    len = data_len;
  }
  uint8_t digest[32];
  sha256_digest(content.get(), len, digest);
  if (memcmp(digest, expected_sha256, sizeof digest) != 0) return nullptr;
  *out_len = len;
  return content.release();
}

void report_crc16_mismatch(uint16_t stored, uint16_t computed) {
  if (stored == 0)
    fprintf(stderr,
            "%s: entry CRC16 is 0000 but the decoded blob computes to %04x: this archive "
            "predates the CRC16 migration, or the data is corrupt; re-create it\n",
            program_name, static_cast<unsigned>(computed));
  else
    fprintf(stderr, "%s: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n",
            program_name, static_cast<unsigned>(stored), static_cast<unsigned>(computed));
}

}  // namespace dunor
