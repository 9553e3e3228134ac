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
// area and decode straight into the caller's data area. They use the core's
// shared encoder of the code (built once per process), so a buffer never
// builds tables of its own. Its parity register is the core's (64-bit words
// fed eight bytes at a time, slicing by eight, as table-driven CRCs are
// computed); four codewords run side by side, except where the core folds
// long data by carry-less multiplication, which is faster one word at a
// time. Decoding recomputes each codeword's parity: a codeword whose stored
// parity equals it is clean (its remainder is zero) and its data is copied
// at once; only damaged ones go to bch_decode. The results are those of one
// bch_encode / bch_decode per codeword, which the reference forms below do
// literally.
#include "bch/codec.h"

#include <cstring>

#include "bch/backend_optional.h"
#include "bch/backend_unit.h"
#include "bch/codec_internal.h"
#include "bch/core_internal.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "support/guard.h"

namespace dunor {
namespace detail {
namespace {

// The drivers need a back end: this reference makes the linker take the
// library's own unless the program links and names another
// (bch/backend_unit.h).
[[gnu::used]] const char* const linked_backend = BCH_BACKEND_NAME;

}  // namespace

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

// Codewords handled side by side: the steps of one register form a chain
// (the rows of each step depend on the register's top word), so four
// independent registers keep the processor busy while each chain waits on
// its loads.
constexpr int LANES = 4;

// The parity bytes of `lanes` (1, 2 or LANES) strings of len bytes at
// src[l], to out[l]: the core's sliced register run side by side.
void lane_parities(const BchSharedEncoder* enc, const uint8_t* const* src, int lanes, uint64_t len,
                   uint8_t* const* out) {
  uint64_t regs[LANES * BCH_MAX_PARITY_WORDS];
  bch_parity_words_lanes(enc, src, lanes, len, regs);
  for (int l = 0; l < lanes; ++l)
    bch_register_bytes(regs + l * enc->words, enc->words, out[l], enc->parity_bytes);
}

// Whether parity, recomputed from a codeword's data, equals the stored
// parity bytes at stored in every code bit (the padding is not read): then
// the codeword's remainder is zero.
bool parity_matches(const BchSharedEncoder* enc, const uint8_t* parity, const uint8_t* stored) {
  const int pb = enc->parity_bytes;
  uint8_t diff = 0;
  for (int i = 0; i + 1 < pb; ++i) diff |= parity[i] ^ stored[i];
  diff |= (parity[pb - 1] ^ stored[pb - 1]) & enc->last_mask;
  return diff == 0;
}

}  // namespace

uint64_t bch_encode_empty(const BchCode* code, uint8_t* out) {
  if (bch_encode(&empty_byte, 0, code, out) != 0) return 0;
  return bch_parity_bytes(code);
}

int bch_decode_empty(const uint8_t* encoded, uint64_t encoded_len, const BchCode* code,
                     uint8_t* out, int64_t* corrected) {
  *corrected = 0;
  if (encoded_len != bch_parity_bytes(code)) return -1;
  int c = 0;
  if (bch_decode(encoded, encoded_len, 0, code, out ? out : &empty_sink, &c) != 0) return -1;
  *corrected = c;
  return 0;
}

uint64_t bch_encode_buffer_cpu(const uint8_t* data, uint64_t data_len, const BchCode* code,
                               uint8_t* out) {
  if (data_len == 0) return bch_encode_empty(code, out);
  // Lack of memory fails the buffer, as it fails bch_encode for a codeword.
  const BchSharedEncoder* enc = bch_shared_encoder(code);
  if (enc == nullptr) return 0;
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  const uint64_t full = bch_parity_folds(enc, k) ? 0 : data_len / k;
  uint64_t i = 0;
  for (int lanes : {LANES, 2}) {
    for (; i + lanes <= full; i += lanes) {
      const uint8_t* src[LANES];
      uint8_t* par[LANES];
      for (int l = 0; l < lanes; ++l) {
        src[l] = data + (i + l) * k;
        par[l] = out + (i + l) * (k + pb) + k;
      }
      lane_parities(enc, src, lanes, k, par);
      for (int l = 0; l < lanes; ++l) bch_copy_data(par[l] - k, src[l], k);
    }
  }
  for (uint64_t p = i * k, o = i * (k + pb); p < data_len;) {
    const uint64_t c = data_len - p < k ? data_len - p : k;
    bch_parity_fast(enc, data + p, c, out + o + c);
    bch_copy_data(out + o, data + p, c);
    p += c;
    o += c + pb;
  }
  return bch_encoded_size(data_len, code);
}

int bch_decode_buffer_cpu(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                          const BchCode* code, uint8_t* out, int64_t* corrected) {
  if (data_len == 0) return bch_decode_empty(encoded, encoded_len, code, out, corrected);
  *corrected = 0;
  const BchSharedEncoder* enc = bch_shared_encoder(code);
  if (enc == nullptr) return -1;
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  uint8_t par[LANES][BCH_MAX_PARITY_BYTES];
  uint8_t* pars[LANES] = {par[0], par[1], par[2], par[3]};
  uint64_t p = 0, o = 0;
  int64_t sum = 0;
  // A damaged codeword of c data bytes at word, whose recomputed parity is
  // in pr: corrected as bch_decode does, from the residue (the parity is not
  // computed again). Out of line: the clean path below is the one that runs
  // for nearly every codeword.
  auto correct = [&](const uint8_t* word, uint64_t c, const uint8_t* pr) __attribute__((noinline)) {
    uint8_t residue[BCH_MAX_PARITY_BYTES];
    for (uint64_t i = 0; i < pb; ++i) residue[i] = pr[i] ^ word[c + i];
    residue[pb - 1] &= enc->last_mask;
    int cw = 0;
    if (bch_decode_residue(word, c, code, residue, out + p, &cw) != 0) return false;
    sum += cw;
    return true;
  };
  // One codeword: copied when clean, else corrected. Inlined into the
  // loops, so that a short clean codeword costs its parity and its copy.
  auto finish = [&](const uint8_t* word, uint64_t c, const uint8_t* pr)
                    __attribute__((always_inline)) {
    if (parity_matches(enc, pr, word + c)) {
      bch_copy_data(out + p, word, c);
    } else if (!correct(word, c, pr)) {
      return false;
    }
    p += c;
    o += c + pb;
    return true;
  };
  // Groups of full codewords that lie wholly inside the input, side by side.
  if (!bch_parity_folds(enc, k)) {
    for (uint64_t lanes : {uint64_t{LANES}, uint64_t{2}}) {
      while (data_len - p >= lanes * k && lanes * (k + pb) <= encoded_len - o) {
        const uint8_t* src[LANES];
        for (uint64_t l = 0; l < lanes; ++l) src[l] = encoded + o + l * (k + pb);
        lane_parities(enc, src, static_cast<int>(lanes), k, pars);
        for (uint64_t l = 0; l < lanes; ++l)
          if (!finish(src[l], k, pars[l])) return -1;
      }
    }
  }
  while (p < data_len) {
    const uint64_t c = data_len - p < k ? data_len - p : k;
    // o never exceeds encoded_len here, so the subtraction cannot wrap.
    if (c + pb > encoded_len - o) return -1;
    const uint8_t* word = encoded + o;
    bch_parity_fast(enc, word, c, pars[0]);
    if (!finish(word, c, pars[0])) return -1;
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
