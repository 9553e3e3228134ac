// Buffer encoding and decoding: the codeword framing, the dispatch rule and
// the processor paths.
//
// Dispatch: in BCH_MODE_CPU nothing is offered; in BCH_MODE_BACKEND every job
// is; in BCH_MODE_AUTO (and for any unknown mode value) a job is offered when
// its data size reaches the threshold of its strength. An offered job goes to
// the back end only if the availability query is linked and answers
// non-zero; a job the back end does not report done is done again from the
// start by the processor path, on the caller's unchanged inputs.
//
// The processor paths write each codeword straight into the caller's output
// area and decode straight into the caller's data area. Building an encoder
// costs 2048 bit steps and its table, more than encoding a short codeword,
// so one encoder serves the whole buffer: encoding runs the byte steps of
// bch_encode on it, and decoding first takes each codeword's remainder with
// it, copies a clean codeword's data at once and hands only damaged ones to
// bch_decode. The register itself is kept in 64-bit words. The results are
// those of one bch_encode / bch_decode per codeword, which the reference
// forms below do literally.
#include "bch/codec.h"

#include <cstring>

#include "bch/codec_internal.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "support/guard.h"

namespace dunor {
namespace detail {

bool bch_should_offer(uint64_t size, int t, bool batch, bool has_entry) {
  int32_t mode = bch_get_backend_mode ? bch_get_backend_mode() : BCH_MODE_AUTO;
  if (mode == BCH_MODE_CPU) return false;
  if (mode != BCH_MODE_BACKEND && size < bch_offer_threshold(t, batch)) return false;
  if (!has_entry || !bch_backend_available) return false;
  return bch_backend_available() != 0;
}

namespace {

// bch_encode and bch_decode copy data with memcpy, which wants a valid
// pointer even for 0 bytes.
const uint8_t empty_byte = 0;
uint8_t empty_sink;

// The empty buffer: one codeword without data bytes.
uint64_t encode_empty(const BchCode* code, uint8_t* out) {
  if (bch_encode(&empty_byte, 0, code, out) != 0) return 0;
  return bch_parity_bytes(code);
}

int decode_empty(const uint8_t* encoded, uint64_t encoded_len, const BchCode* code, uint8_t* out,
                 int64_t* corrected) {
  *corrected = 0;
  if (encoded_len != bch_parity_bytes(code)) return -1;
  int c = 0;
  if (bch_decode(encoded, encoded_len, 0, code, out ? out : &empty_sink, &c) != 0) return -1;
  *corrected = c;
  return 0;
}

// Owns an encoder for the span of one buffer operation.
struct EncoderGuard {
  BchEncoder* e;
  explicit EncoderGuard(const BchCode* code) : e(bch_encoder_new(code)) {}
  ~EncoderGuard() { bch_encoder_free(e); }
  EncoderGuard(const EncoderGuard&) = delete;
  EncoderGuard& operator=(const EncoderGuard&) = delete;
};

// Register of the largest code: 704 parity bits.
constexpr int MAX_PARITY_BYTES = 88;
constexpr int MAX_WORDS = MAX_PARITY_BYTES / 8;

// The parity register held in 64-bit words, most significant byte first, so
// that a byte step is one shift and one XOR per word instead of one per byte.
// Bytes past the register's end are 0 and stay 0: each takes its right-hand
// neighbour, which is padding too, and the table rows are 0 there.
class WordRegister {
 public:
  // Takes the encoder's table; false when memory for the word rows runs out.
  bool init(const BchEncoder* enc) {
    pb_ = enc->parity_bytes;
    nw_ = (pb_ + 7) / 8;
    rows_.reset(static_cast<uint64_t*>(malloc(sizeof(uint64_t) * 256 * nw_)));
    if (!rows_) return false;
    for (int v = 0; v < 256; ++v) load(enc->table + v * pb_, rows_.get() + v * nw_);
    return true;
  }
  void clear() { memset(w_, 0, sizeof w_); }
  // Byte steps over len bytes at p.
  void feed(const uint8_t* p, uint64_t len) {
    switch (nw_) {
      case 1:
        return run<1>(p, len);
      case 2:
        return run<2>(p, len);
      case 3:
        return run<3>(p, len);
      case 4:
        return run<4>(p, len);
      case 5:
        return run<5>(p, len);
      case 6:
        return run<6>(p, len);
      case 7:
        return run<7>(p, len);
      case 8:
        return run<8>(p, len);
      case 9:
        return run<9>(p, len);
      case 10:
        return run<10>(p, len);
      default:
        return run<MAX_WORDS>(p, len);
    }
  }
  // The register as pb bytes.
  void store(uint8_t* out) const {
    for (int i = 0; i < pb_; ++i) out[i] = static_cast<uint8_t>(w_[i / 8] >> (56 - 8 * (i % 8)));
  }

 private:
  void load(const uint8_t* bytes, uint64_t* words) const {
    for (int i = 0; i < nw_; ++i) words[i] = 0;
    for (int i = 0; i < pb_; ++i) words[i / 8] |= uint64_t{bytes[i]} << (56 - 8 * (i % 8));
  }
  template <int NW>
  void run(const uint8_t* p, uint64_t len) {
    uint64_t w[NW];
    for (int i = 0; i < NW; ++i) w[i] = w_[i];
    const uint64_t* rows = rows_.get();
    for (uint64_t n = 0; n < len; ++n) {
      const uint64_t* row = rows + static_cast<size_t>(p[n] ^ (w[0] >> 56)) * NW;
      for (int i = 0; i + 1 < NW; ++i) w[i] = ((w[i] << 8) | (w[i + 1] >> 56)) ^ row[i];
      w[NW - 1] = (w[NW - 1] << 8) ^ row[NW - 1];
    }
    for (int i = 0; i < NW; ++i) w_[i] = w[i];
  }

  int pb_ = 0, nw_ = 0;
  uint64_t w_[MAX_WORDS] = {};
  MallocPtr<uint64_t> rows_;
};

// The remainder of a received codeword as bch_remainder computes it: byte
// steps over the data and the whole parity bytes, then bit steps over the
// top r mod 8 bits of the next parity byte.
void word_remainder(WordRegister& reg, const BchEncoder* enc, const uint8_t* data, uint64_t len,
                    uint8_t* rem) {
  const int r = enc->parity_bits;
  reg.clear();
  reg.feed(data, len);
  reg.feed(data + len, r / 8);
  reg.store(rem);
  if (r % 8 == 0) return;
  const uint8_t last = data[len + r / 8];
  for (int b = 0; b < r % 8; ++b)
    bch_lfsr_bit(rem, (last >> (7 - b)) & 1, enc->generator, enc->parity_bytes);
}

}  // namespace

uint64_t bch_encode_buffer_reference(const uint8_t* data, uint64_t data_len, const BchCode* code,
                                     uint8_t* out) {
  if (data_len == 0) return encode_empty(code, out);
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  uint64_t p = 0, o = 0;
  while (p < data_len) {
    uint64_t c = data_len - p < k ? data_len - p : k;
    if (bch_encode(data + p, c, code, out + o) != 0) return 0;
    p += c;
    o += c + pb;
  }
  return o;
}

uint64_t bch_encode_buffer_cpu(const uint8_t* data, uint64_t data_len, const BchCode* code,
                               uint8_t* out) {
  if (data_len == 0) return encode_empty(code, out);
  EncoderGuard enc(code);
  WordRegister reg;
  // Lack of memory fails the buffer, as it fails bch_encode for a codeword.
  if (!enc.e || !reg.init(enc.e)) return 0;
  const uint64_t k = bch_data_bytes(code);
  const int pb = enc.e->parity_bytes;
  uint64_t p = 0, o = 0;
  while (p < data_len) {
    uint64_t c = data_len - p < k ? data_len - p : k;
    reg.clear();
    reg.feed(data + p, c);
    memcpy(out + o, data + p, c);
    reg.store(out + o + c);
    p += c;
    o += c + pb;
  }
  return o;
}

int bch_decode_buffer_reference(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                                const BchCode* code, uint8_t* out, int64_t* corrected) {
  if (data_len == 0) return decode_empty(encoded, encoded_len, code, out, corrected);
  *corrected = 0;
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  uint64_t p = 0, o = 0;
  int64_t sum = 0;
  while (p < data_len) {
    uint64_t c = data_len - p < k ? data_len - p : k;
    // o never exceeds encoded_len here, so the subtraction cannot wrap.
    if (c + pb > encoded_len - o) return -1;
    int cw = 0;
    if (bch_decode(encoded + o, c + pb, c, code, out + p, &cw) != 0) return -1;
    sum += cw;
    p += c;
    o += c + pb;
  }
  if (o != encoded_len) return -1;
  *corrected = sum;
  return 0;
}

int bch_decode_buffer_cpu(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                          const BchCode* code, uint8_t* out, int64_t* corrected) {
  if (data_len == 0) return decode_empty(encoded, encoded_len, code, out, corrected);
  *corrected = 0;
  EncoderGuard enc(code);
  WordRegister reg;
  if (!enc.e || !reg.init(enc.e)) return -1;
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  uint8_t rem[MAX_PARITY_BYTES];
  uint64_t p = 0, o = 0;
  int64_t sum = 0;
  while (p < data_len) {
    uint64_t c = data_len - p < k ? data_len - p : k;
    if (c + pb > encoded_len - o) return -1;
    const uint8_t* word = encoded + o;
    word_remainder(reg, enc.e, word, c, rem);
    if (bch_register_is_zero(rem, static_cast<int>(pb))) {
      memcpy(out + p, word, c);
    } else {
      int cw = 0;
      if (bch_decode(word, c + pb, c, code, out + p, &cw) != 0) return -1;
      sum += cw;
    }
    p += c;
    o += c + pb;
  }
  if (o != encoded_len) return -1;
  *corrected = sum;
  return 0;
}

}  // namespace detail

uint64_t bch_encode_buffer(const uint8_t* data, uint64_t data_len, const BchCode* code,
                           uint8_t* out) {
  if (data_len == 0) return detail::bch_encode_buffer_cpu(data, 0, code, out);
  if (detail::bch_should_offer(data_len, code->t, false, true)) {
    uint64_t done = bch_backend_encode(data, data_len, code, out);
    if (done != 0) return done;
  }
  return detail::bch_encode_buffer_cpu(data, data_len, code, out);
}

int bch_decode_buffer(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                      const BchCode* code, uint8_t* out, int32_t* corrected) {
  if (corrected) *corrected = 0;
  if (data_len != 0 && detail::bch_should_offer(data_len, code->t, false, true)) {
    if (bch_backend_decode(encoded, encoded_len, data_len, code, out, corrected) == 0) return 0;
    // A declined job leaves no trace, whatever the back end wrote.
    if (corrected) *corrected = 0;
  }
  int64_t sum = 0;
  if (detail::bch_decode_buffer_cpu(encoded, encoded_len, data_len, code, out, &sum) != 0)
    return -1;
  if (corrected) *corrected = detail::bch_corrected_count(sum);
  return 0;
}

}  // namespace dunor
