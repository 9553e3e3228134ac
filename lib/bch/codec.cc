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
// bch_decode. The register itself is kept in 64-bit words and fed eight
// bytes at a time (slicing by eight, as table-driven CRCs are computed), and
// four codewords run side by side. The results are those of one bch_encode /
// bch_decode per codeword, which the reference forms below do literally.
#include "bch/codec.h"

#include <bit>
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

// Codewords handled side by side: the steps of one register form a chain
// (the rows of each step depend on the register's top word), so four
// independent registers keep the processor busy while each chain waits on
// its loads.
constexpr int LANES = 4;
static_assert(LANES == 4, "the lane tables below list four entries");

// Parity registers held in 64-bit words, most significant byte first, fed
// eight bytes at a time through eight slice tables derived from the
// encoder's byte table (so a block costs eight row XORs and no serial byte
// chain), and byte by byte for the tail. Bytes past the register's end are 0
// and stay 0: each takes its right-hand neighbour, which is padding too, and
// the table rows are 0 there.
class WordRegisters {
  static constexpr int SLICES = 8;

  static uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }

 public:
  // Takes the encoder's table and derives the eight slice tables from it;
  // false when memory for them runs out.
  bool init(const BchEncoder* enc) {
    pb_ = enc->parity_bytes;
    nw_ = (pb_ + 7) / 8;
    const size_t slice = size_t{256} * nw_;
    rows_.reset(static_cast<uint64_t*>(malloc(sizeof(uint64_t) * SLICES * slice)));
    if (!rows_) return false;
    // Slice 7 is the byte table itself; slice j is slice j + 1 followed by
    // one zero byte: the register after byte v and then 7 - j zero bytes.
    uint64_t* last = rows_.get() + 7 * slice;
    for (int v = 0; v < 256; ++v) load(enc->table + v * pb_, last + v * nw_);
    for (int j = SLICES - 2; j >= 0; --j) {
      const uint64_t* from = rows_.get() + (j + 1) * slice;
      uint64_t* to = rows_.get() + j * slice;
      for (int v = 0; v < 256; ++v) {
        const uint64_t* w = from + v * nw_;
        const uint64_t* row = last + (w[0] >> 56) * nw_;
        for (int i = 0; i + 1 < nw_; ++i)
          to[v * nw_ + i] = ((w[i] << 8) | (w[i + 1] >> 56)) ^ row[i];
        to[v * nw_ + nw_ - 1] = (w[nw_ - 1] << 8) ^ row[nw_ - 1];
      }
    }
    return true;
  }
  // For each of `lanes` (1, 2 or LANES) strings of len bytes at src[l]: feeds
  // it into a zeroed register by byte steps and writes the register's pb
  // bytes to out[l].
  void run(const uint8_t* const* src, int lanes, uint64_t len, uint8_t* const* out) const {
    if (lanes == LANES) return by_width<LANES>(src, len, out);
    if (lanes == 2) return by_width<2>(src, len, out);
    return by_width<1>(src, len, out);
  }

 private:
  void load(const uint8_t* bytes, uint64_t* words) const {
    for (int i = 0; i < nw_; ++i) words[i] = 0;
    for (int i = 0; i < pb_; ++i) words[i / 8] |= uint64_t{bytes[i]} << (56 - 8 * (i % 8));
  }
  template <int L>
  void by_width(const uint8_t* const* src, uint64_t len, uint8_t* const* out) const {
    switch (nw_) {
      case 1:
        return steps<1, L>(src, len, out);
      case 2:
        return steps<2, L>(src, len, out);
      case 3:
        return steps<3, L>(src, len, out);
      case 4:
        return steps<4, L>(src, len, out);
      case 5:
        return steps<5, L>(src, len, out);
      case 6:
        return steps<6, L>(src, len, out);
      case 7:
        return steps<7, L>(src, len, out);
      case 8:
        return steps<8, L>(src, len, out);
      case 9:
        return steps<9, L>(src, len, out);
      case 10:
        return steps<10, L>(src, len, out);
      default:
        return steps<MAX_WORDS, L>(src, len, out);
    }
  }
  template <int NW, int L>
  void steps(const uint8_t* const* src, uint64_t len, uint8_t* const* out) const {
    uint64_t w[L][NW] = {};
    const uint64_t* slices = rows_.get();
    const uint64_t* rows = slices + 7 * 256 * NW;
    uint64_t n = 0;
    // Eight bytes at a time: with S the register and B the next 64 bits,
    // the new register is (S * x^64 + B * x^r) mod g. The register's top word
    // T = S_top ^ B leaves, the rest moves up one word, and (T * x^r) mod g
    // is the XOR of one row of each slice, one per byte of T.
    for (; n + 8 <= len; n += 8) {
      for (int l = 0; l < L; ++l) {
        const uint64_t t = w[l][0] ^ load_be64(src[l] + n);
        for (int i = 0; i + 1 < NW; ++i) w[l][i] = w[l][i + 1];
        w[l][NW - 1] = 0;
        for (int j = 0; j < SLICES; ++j) {
          const uint64_t* row = slices + (j * 256 + ((t >> (56 - 8 * j)) & 0xFF)) * NW;
          for (int i = 0; i < NW; ++i) w[l][i] ^= row[i];
        }
      }
    }
    for (; n < len; ++n) {
      for (int l = 0; l < L; ++l) {
        const uint64_t* row = rows + static_cast<size_t>(src[l][n] ^ (w[l][0] >> 56)) * NW;
        for (int i = 0; i + 1 < NW; ++i) w[l][i] = ((w[l][i] << 8) | (w[l][i + 1] >> 56)) ^ row[i];
        w[l][NW - 1] = (w[l][NW - 1] << 8) ^ row[NW - 1];
      }
    }
    for (int l = 0; l < L; ++l)
      for (int i = 0; i < pb_; ++i)
        out[l][i] = static_cast<uint8_t>(w[l][i / 8] >> (56 - 8 * (i % 8)));
  }

  int pb_ = 0, nw_ = 0;
  MallocPtr<uint64_t> rows_;
};

// Finishes a remainder as bch_remainder computes it: the byte steps have
// covered the data and the whole parity bytes; bit steps follow over the top
// r mod 8 bits of the next parity byte, `last`.
void remainder_tail(const BchEncoder* enc, uint8_t last, uint8_t* rem) {
  const int r = enc->parity_bits;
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
  WordRegisters regs;
  // Lack of memory fails the buffer, as it fails bch_encode for a codeword.
  if (!enc.e || !regs.init(enc.e)) return 0;
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  const uint64_t full = data_len / k;
  uint64_t i = 0;
  for (int lanes : {LANES, 2}) {
    for (; i + lanes <= full; i += lanes) {
      const uint8_t* src[LANES];
      uint8_t* par[LANES];
      for (int l = 0; l < lanes; ++l) {
        src[l] = data + (i + l) * k;
        par[l] = out + (i + l) * (k + pb) + k;
      }
      regs.run(src, lanes, k, par);
      for (int l = 0; l < lanes; ++l) memcpy(par[l] - k, src[l], k);
    }
  }
  for (uint64_t p = i * k, o = i * (k + pb); p < data_len;) {
    const uint64_t c = data_len - p < k ? data_len - p : k;
    const uint8_t* src = data + p;
    uint8_t* par = out + o + c;
    regs.run(&src, 1, c, &par);
    memcpy(out + o, src, c);
    p += c;
    o += c + pb;
  }
  return bch_encoded_size(data_len, code);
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
  WordRegisters regs;
  if (!enc.e || !regs.init(enc.e)) return -1;
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  const int r = code->parity_bits;
  uint8_t rem[LANES][MAX_PARITY_BYTES];
  uint8_t* rems[LANES] = {rem[0], rem[1], rem[2], rem[3]};
  uint64_t p = 0, o = 0;
  int64_t sum = 0;
  // One codeword of c data bytes at word, whose remainder is in rem: copied
  // when clean, else corrected by bch_decode.
  auto finish = [&](const uint8_t* word, uint64_t c, uint8_t* rm) {
    if (r % 8) remainder_tail(enc.e, word[c + r / 8], rm);
    if (bch_register_is_zero(rm, static_cast<int>(pb))) {
      memcpy(out + p, word, c);
    } else {
      int cw = 0;
      if (bch_decode(word, c + pb, c, code, out + p, &cw) != 0) return false;
      sum += cw;
    }
    p += c;
    o += c + pb;
    return true;
  };
  // Groups of full codewords that lie wholly inside the input, side by side;
  // each word's data and whole parity bytes are contiguous, one byte run.
  for (uint64_t lanes : {uint64_t{LANES}, uint64_t{2}}) {
    while (data_len - p >= lanes * k && lanes * (k + pb) <= encoded_len - o) {
      const uint8_t* src[LANES];
      for (uint64_t l = 0; l < lanes; ++l) src[l] = encoded + o + l * (k + pb);
      regs.run(src, static_cast<int>(lanes), k + r / 8, rems);
      for (uint64_t l = 0; l < lanes; ++l)
        if (!finish(src[l], k, rems[l])) return -1;
    }
  }
  while (p < data_len) {
    const uint64_t c = data_len - p < k ? data_len - p : k;
    // o never exceeds encoded_len here, so the subtraction cannot wrap.
    if (c + pb > encoded_len - o) return -1;
    const uint8_t* word = encoded + o;
    regs.run(&word, 1, c + r / 8, rems);
    if (!finish(word, c, rems[0])) return -1;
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
