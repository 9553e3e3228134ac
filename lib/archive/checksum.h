// Integrity checks and little-endian field handling of the archive format.
//
// - ByteBuffer: a growable byte array (first block 4096 bytes, then doubling)
//   that collects compressor output.
// - put_le16/32/64, get_le16/32/64: every multi-byte integer of an archive
//   file is little-endian and unaligned, whatever the host's byte order.
// - crc32_compute: CRC-32/ISO-HDLC (zlib, PNG, Ethernet), which seals every
//   entry header. Check value of "123456789": 0xCBF43926.
// - crc16_compute: CRC-16/IBM-3740 (also CRC-16/CCITT-FALSE), which guards
//   every entry's stored data. Check value of "123456789": 0x29B1.
//
// The CRC tables are constants built by the compiler: every function here
// may run on several threads at once (a ByteBuffer belongs to one thread at
// a time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dunor {

// A growable byte array owned by whoever declared it. Invariant: length <=
// capacity; capacity is 0 exactly while data is null. The content has no
// terminating zero. Whoever takes data out of the buffer owns it and frees it
// with free().
struct ByteBuffer {
  uint8_t* data;      // heap block, or null while nothing has been stored
  uint64_t length;    // bytes in use
  uint64_t capacity;  // bytes allocated
};

// Sets data to null and length and capacity to 0.
void byte_buffer_init(ByteBuffer* buf);

// Frees data and resets the buffer as byte_buffer_init does.
void byte_buffer_free(ByteBuffer* buf);

// Appends count bytes from src. Grows the block when length + count exceeds
// capacity: an empty buffer gets 4096 bytes, or the first power of two from
// 8192 up that holds everything; a non-empty one doubles its capacity until
// it does. Running out of memory ends the process through out_of_memory(); an
// append never leaves a partial result. Appending 0 bytes allocates nothing.
void byte_buffer_append(ByteBuffer* buf, const void* src, uint64_t count);

// Little-endian stores and loads at any alignment; byte i holds bits 8i to
// 8i+7.
void put_le16(uint8_t* dst, uint16_t value);
void put_le32(uint8_t* dst, uint32_t value);
void put_le64(uint8_t* dst, uint64_t value);
uint16_t get_le16(const uint8_t* src);
uint32_t get_le32(const uint8_t* src);
uint64_t get_le64(const uint8_t* src);

// The byte-wise tables. CRC32_TABLE[i] is i shifted right 8 times through the
// reflected polynomial 0xEDB88320; CRC16_TABLE[i] is i << 8 shifted left 8
// times through the polynomial 0x1021 within 16 bits. Complete from the
// start of the program and never written.
extern const std::array<uint32_t, 256> CRC32_TABLE;
extern const std::array<uint16_t, 256> CRC16_TABLE;

// Nothing to do: the tables are built at compile time. Kept for programs
// that build them before their first checksum.
void crc32_build_table();
void crc16_build_table();

// CRC-32/ISO-HDLC of length bytes: initial register 0xFFFFFFFF, reflected,
// final XOR 0xFFFFFFFF. An empty input gives 0.
uint32_t crc32_compute(const void* data, size_t length);

// CRC-16/IBM-3740 of length bytes: initial register 0xFFFF, not reflected, no
// final XOR. An empty input gives 0xFFFF.
uint16_t crc16_compute(const void* data, size_t length);

}  // namespace dunor
