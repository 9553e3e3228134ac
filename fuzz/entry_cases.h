// What the entry targets share: levels and options read from the input, and
// the CRC-16 report the decoder may print.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bch/code.h"
#include "entry/entry.h"
#include "fuzz_support.h"
#include "support/support.h"

namespace dunor::fuzz {

// Setting up lzlib's encoder clears its match-finder tables, which grow with
// the level's dictionary (levels 5 to 9 differ from 4 only in it): under the
// sanitizers a little under a millisecond at level 1 and tens at level 9,
// once the blocks are mapped (lz_alloc.cc). Everything on this side of
// lzlib's interface takes microseconds and runs the same code at every level
// above 0. So level 0 (for entries: stored, no encoder at all) takes 248
// values of the level byte, levels 1 to 4 the next seven and levels 5 to 9 a
// second byte after 255 (below 16; any other gives level 4).
inline int read_level(FuzzInput& in) {
  const uint8_t b = in.u8();
  if (b < 248) return 0;
  if (b < 255) return 1 + (b - 248) % 4;
  const uint8_t c = in.u8();
  return c < 16 ? 5 + c % 5 : 4;
}

// The bytes read_level reads as level (for seeds).
inline FuzzOutput& write_level(FuzzOutput& out, int level) {
  if (level == 0) return out.u8(0);
  if (level <= 4) return out.u8(static_cast<uint8_t>(247 + level));
  return out.u8(255).u8(static_cast<uint8_t>(level - 5));
}

// Encoder options: a strength among valid and invalid ones, or (one value
// in eight) an explicit code of the small fields.
inline EntryEncodeOptions read_options(FuzzInput& in) {
  static const int32_t strengths[] = {-1, 0, 1, 2, 3, 4, 8, 16, 32, 64};
  const uint8_t b = in.u8();
  EntryEncodeOptions o{strengths[b % 10], nullptr};
  if (b >= 224) o.code = bch_code_by_id(static_cast<uint16_t>(1 + in.u8() % 46));
  return o;
}

// The two lines report_crc16_mismatch may print, for a stored CRC-16.
inline bool is_crc16_report(const std::string& text, uint16_t stored) {
  char head[256];
  if (stored == 0) {
    std::snprintf(head, sizeof head, "%s: entry CRC16 is 0000 but the decoded blob computes to ",
                  program_name);
    const std::string h = head;
    const std::string tail =
        ": this archive predates the CRC16 migration, or the data is corrupt; re-create it\n";
    return text.size() == h.size() + 4 + tail.size() && text.compare(0, h.size(), h) == 0 &&
           text.compare(h.size() + 4, std::string::npos, tail) == 0 &&
           text.find_first_not_of("0123456789abcdef", h.size()) == h.size() + 4;
  }
  std::snprintf(head, sizeof head, "%s: entry CRC16 mismatch (stored %04x, computed ", program_name,
                stored);
  const std::string h = head;
  const std::string tail = "): data corrupt\n";
  return text.size() == h.size() + 4 + tail.size() && text.compare(0, h.size(), h) == 0 &&
         text.compare(h.size() + 4, std::string::npos, tail) == 0 &&
         text.find_first_not_of("0123456789abcdef", h.size()) == h.size() + 4;
}

}  // namespace dunor::fuzz
