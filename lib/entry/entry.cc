// The entry pipeline (see entry.h for the order of the steps).
//
// The decoder trusts nothing in the header. Sizes are checked against each
// other before anything is allocated: a protected entry's stored size must
// be exactly the framing of its data size under its code, computed without
// wrapping, so a damaged data size can neither pass the check by overflow
// nor make the decoder allocate a block the payload could never fill. Every
// decoding, plain or from the candidate list, must pass the cheap CRC-16
// before the decompressor and the digest are run on it.
#include "entry/entry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/checksum.h"
#include "bch/codec.h"
#include "bch/list_decode.h"
#include "entry/lzip.h"
#include "support/guard.h"
#include "support/sha256.h"
#include "support/support.h"

namespace dunor {

int entry_encode(const uint8_t* content, uint64_t content_len, int level,
                 EntryEncodeOptions options, uint8_t** out_payload, uint64_t* out_stored_size,
                 uint64_t* out_data_size, uint16_t* out_code_id, int32_t* out_protected,
                 int32_t* out_level_used, uint8_t out_sha256[32], uint16_t* out_crc16) {
  *out_code_id = 0;
  *out_protected = 0;
  *out_payload = nullptr;
  *out_stored_size = 0;
  *out_data_size = 0;

  uint8_t* raw = nullptr;
  uint64_t data_size = 0;
  const BchCode* code = nullptr;
  if (entry_prepare(content, content_len, level, options, &raw, &data_size, &code, out_level_used,
                    out_sha256, out_crc16) != 0)
    return -1;
  MallocPtr<uint8_t> data(raw);

  if (code) {
    uint64_t protected_size = 0;
    if (bch_encoded_size_checked(data_size, code, &protected_size) != 0) return -1;
    MallocPtr<uint8_t> payload(xmalloc(protected_size));
    uint64_t written = bch_encode_buffer(data.get(), data_size, code, payload.get());
    data.reset();
    // A codec that frames differently would make the header lie about the
    // payload; such an entry is refused rather than written.
    if (written != protected_size) return -1;
    *out_payload = payload.release();
    *out_stored_size = protected_size;
    *out_code_id = code->id;
    *out_protected = 1;
  } else {
    *out_payload = data.release();
    *out_stored_size = data_size;
  }
  *out_data_size = data_size;
  return 0;
}

int entry_decode(const uint8_t* payload, uint64_t stored_size, int32_t compressed,
                 int32_t is_protected, uint16_t code_id, const uint8_t expected_sha256[32],
                 uint64_t data_size, uint8_t** out_content, uint64_t* out_content_size,
                 int32_t* out_corrected, uint16_t stored_crc16) {
  *out_corrected = 0;
  *out_content = nullptr;
  *out_content_size = 0;

  if (!is_protected) {
    if (stored_size != data_size) return -1;
    uint16_t crc = crc16_compute(payload, data_size);
    if (crc != stored_crc16) {
      report_crc16_mismatch(stored_crc16, crc);
      return -1;
    }
    uint64_t len = 0;
    uint8_t* content = entry_verify_content(payload, data_size, compressed, expected_sha256, &len);
    if (!content) return -1;
    *out_content = content;
    *out_content_size = len;
    return 0;
  }

  const BchCode* code = bch_code_by_id(code_id);
  if (!code) return -1;
  // The stored size must be the framing of the data size exactly. Computed
  // so that it cannot wrap: a data size whose framing does not fit in 64 bits
  // matches no stored size and is refused before anything is allocated.
  uint64_t framed = 0;
  if (bch_encoded_size_checked(data_size, code, &framed) != 0 || framed != stored_size) return -1;

  // data_size <= stored_size from here on, so s is the size of real input.
  const uint64_t s = data_size ? data_size : 1;
  MallocPtr<uint8_t> decoded(xmalloc(s));
  bool have_crc = false;
  uint16_t last_crc = 0;
  int32_t count = 0;
  if (bch_decode_buffer(payload, stored_size, data_size, code, decoded.get(), &count) == 0) {
    *out_corrected = count;
    last_crc = crc16_compute(decoded.get(), data_size);
    have_crc = true;
    if (last_crc == stored_crc16) {
      if (!compressed) {
        // Stored data is the content itself: the decoded block is handed out
        // as it is (what entry_verify_content would copy), so a large entry
        // never needs its size twice.
        uint8_t digest[32];
        sha256_digest(decoded.get(), data_size, digest);
        if (memcmp(digest, expected_sha256, sizeof digest) == 0) {
          *out_content = decoded.release();
          *out_content_size = data_size;
          return 0;
        }
      } else {
        uint64_t len = 0;
        uint8_t* content =
            entry_verify_content(decoded.get(), data_size, compressed, expected_sha256, &len);
        if (content) {
          *out_content = content;
          *out_content_size = len;
          return 0;
        }
      }
    }
  }

  // Plain decoding failed or was rejected: try the candidate list.
  const uint64_t slots = ENTRY_DECODE_MAX_CANDIDATES;
  if (s > SIZE_MAX / slots) return -1;
  MallocPtr<uint8_t> candidates(malloc(slots * s));
  if (!candidates) return -1;
  int found = bch_list_decode(payload, stored_size, data_size, code, candidates.get(),
                              ENTRY_DECODE_MAX_CANDIDATES);
  if (found <= 0) {
    if (have_crc && last_crc != stored_crc16) report_crc16_mismatch(stored_crc16, last_crc);
    return -1;
  }
  for (int i = 0; i < found && i < ENTRY_DECODE_MAX_CANDIDATES; ++i) {
    const uint8_t* cand = candidates.get() + static_cast<uint64_t>(i) * s;
    last_crc = crc16_compute(cand, data_size);
    if (last_crc != stored_crc16) continue;
    uint64_t len = 0;
    uint8_t* content = entry_verify_content(cand, data_size, compressed, expected_sha256, &len);
    if (content) {
      *out_content = content;
      *out_content_size = len;
      return 0;
    }
  }
  if (last_crc != stored_crc16) report_crc16_mismatch(stored_crc16, last_crc);
  return -1;
}

}  // namespace dunor
