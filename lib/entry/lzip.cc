// lzip compression and decompression of whole buffers through lzlib's
// streaming interface (lzlib manual, "Compression functions" and
// "Decompression functions").
//
// Both directions run the same loop: offer lzlib as much input as it says it
// takes now, then drain whatever output it has in LZIP_CHUNK_SIZE pieces;
// when it takes nothing, one read must produce output or the stream has
// stalled. After the last input byte, finish() marks the end and the output
// is drained until lzlib reports the stream finished. A read that gives 0
// bytes before that point is a stall and counts as a failure, so no loop can
// spin forever on a misbehaving stream.
#include "entry/lzip.h"

#include <cstdint>

// lzlib.h uses uint8_t without including <stdint.h> itself.
#include <lzlib.h>

#include <algorithm>
#include <memory>

#include "archive/checksum.h"
#include "support/guard.h"
#include "support/support.h"

namespace dunor {

namespace {

struct EncoderClose {
  void operator()(LZ_Encoder* e) const { LZ_compress_close(e); }
};
struct DecoderClose {
  void operator()(LZ_Decoder* d) const { LZ_decompress_close(d); }
};
using EncoderPtr = std::unique_ptr<LZ_Encoder, EncoderClose>;
using DecoderPtr = std::unique_ptr<LZ_Decoder, DecoderClose>;

// Releases the buffer unless the result was handed out.
struct BufferGuard {
  ByteBuffer buf;
  BufferGuard() { byte_buffer_init(&buf); }
  ~BufferGuard() { byte_buffer_free(&buf); }
  BufferGuard(const BufferGuard&) = delete;
  BufferGuard& operator=(const BufferGuard&) = delete;

  // Moves the collected bytes to the caller. An empty result still gets a
  // block of its own, so that a null pointer only ever means failure.
  void hand_out(uint8_t** out, uint64_t* out_len) {
    *out_len = buf.length;
    *out = buf.data ? buf.data : static_cast<uint8_t*>(xmalloc(0));
    buf.data = nullptr;
    byte_buffer_free(&buf);
  }
};

// The two directions differ only in the lzlib calls; this names them once.
struct Encoding {
  LZ_Encoder* s;
  int write_size() const { return LZ_compress_write_size(s); }
  int write(const uint8_t* p, int n) const { return LZ_compress_write(s, p, n); }
  int read(uint8_t* p, int n) const { return LZ_compress_read(s, p, n); }
  int finish() const { return LZ_compress_finish(s); }
  bool finished() const { return LZ_compress_finished(s) == 1; }
  bool ok() const { return LZ_compress_errno(s) == LZ_ok; }
};
struct Decoding {
  LZ_Decoder* s;
  int write_size() const { return LZ_decompress_write_size(s); }
  int write(const uint8_t* p, int n) const { return LZ_decompress_write(s, p, n); }
  int read(uint8_t* p, int n) const { return LZ_decompress_read(s, p, n); }
  int finish() const { return LZ_decompress_finish(s); }
  bool finished() const { return LZ_decompress_finished(s) == 1; }
  bool ok() const { return LZ_decompress_errno(s) == LZ_ok; }
};

// Feeds all input through the stream and collects its output in buf.
// Returns 0 when the stream finished, -1 on a failure or a stall.
template <typename Stream>
int run_stream(const Stream& st, const uint8_t* in, uint64_t in_len, ByteBuffer* buf) {
  MallocPtr<uint8_t> chunk(xmalloc(LZIP_CHUNK_SIZE));
  uint64_t pos = 0;
  while (pos < in_len) {
    int room = st.write_size();
    if (room > 0) {
      int n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(room), in_len - pos));
      int w = st.write(in + pos, n);
      if (w < 0) return -1;
      pos += static_cast<uint64_t>(w);
      int r;
      bool produced = false;
      while ((r = st.read(chunk.get(), LZIP_CHUNK_SIZE)) > 0) {
        byte_buffer_append(buf, chunk.get(), static_cast<uint64_t>(r));
        produced = true;
      }
      if (r < 0) return -1;
      if (w == 0 && !produced) return -1;  // neither took input nor gave output
    } else {
      // Takes no input: it must have output waiting, or it has stalled.
      int r = st.read(chunk.get(), LZIP_CHUNK_SIZE);
      if (r <= 0) return -1;
      byte_buffer_append(buf, chunk.get(), static_cast<uint64_t>(r));
    }
  }
  if (st.finish() < 0) return -1;
  while (!st.finished()) {
    int r = st.read(chunk.get(), LZIP_CHUNK_SIZE);
    if (r <= 0) return -1;
    byte_buffer_append(buf, chunk.get(), static_cast<uint64_t>(r));
  }
  return st.ok() ? 0 : -1;
}

}  // namespace

int lzip_compress(const uint8_t* content, uint64_t content_len, int level, uint8_t** out_data,
                  uint64_t* out_len) {
  *out_data = nullptr;
  *out_len = 0;
  if (level < 0 || level > LZIP_MAX_LEVEL) return -1;
  const LzipLevel& row = LZIP_LEVELS[static_cast<size_t>(level)];
  // Member size all ones: the whole content becomes a single member.
  EncoderPtr enc(LZ_compress_open(row.dictionary_size, row.match_len_limit, UINT64_MAX));
  if (!enc || LZ_compress_errno(enc.get()) != LZ_ok) return -1;
  BufferGuard out;
  if (run_stream(Encoding{enc.get()}, content, content_len, &out.buf) != 0) return -1;
  out.hand_out(out_data, out_len);
  return 0;
}

int lzip_decompress(const uint8_t* data, uint64_t len, uint8_t** out_content, uint64_t* out_len) {
  *out_content = nullptr;
  *out_len = 0;
  DecoderPtr dec(LZ_decompress_open());
  if (!dec || LZ_decompress_errno(dec.get()) != LZ_ok) return -1;
  BufferGuard out;
  if (run_stream(Decoding{dec.get()}, data, len, &out.buf) != 0) return -1;
  out.hand_out(out_content, out_len);
  return 0;
}

}  // namespace dunor
