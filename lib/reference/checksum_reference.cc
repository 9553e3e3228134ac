// CRC-32 and CRC-16 one byte at a time, as their definitions read.
#include "archive/checksum.h"
#include "reference/reference.h"

namespace dunor {

uint32_t crc32_compute_bytewise(const void* data, size_t length) {
  if (length == 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t r = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) r = (r >> 8) ^ CRC32_TABLE[(r ^ p[i]) & 0xFF];
  return ~r;
}

uint16_t crc16_compute_bytewise(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t r = 0xFFFF;
  for (size_t i = 0; i < length; ++i) r = ((r << 8) ^ CRC16_TABLE[(r >> 8) ^ p[i]]) & 0xFFFF;
  return static_cast<uint16_t>(r);
}

}  // namespace dunor
