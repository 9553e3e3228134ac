// Candidate list decoding.
//
// Per codeword: the first locate pass gives positions A. Flipping A and
// locating again gives B. If B is a plausible correction (at most t
// positions), the symmetric difference of A and B is the combined guess:
// positions both passes name cancel out, the rest are flipped, and the
// result counts only if it is a codeword. Then suspects are tried one at a
// time: the positions of B when the second pass found any, otherwise the
// neighbours p - 1, p + 1 of the positions of A (burst errors spill into
// adjacent bits). Each suspect is flipped in a private copy and bch_decode
// corrects the rest; a result becomes a candidate when it is new. The work
// is bounded: two locate passes, one remainder and at most 2t + 2 decodes.
#include "bch/list_decode.h"

#include <cstring>

#include "bch/core_internal.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "support/guard.h"

namespace dunor {
namespace {

using Positions = uint64_t[BCH_MAX_LOCATOR_DEGREE];

// True when the first `count` slots of `out` (each len bytes) all differ from
// cand.
bool is_new(const uint8_t* out, int count, const uint8_t* cand, uint64_t len) {
  for (int i = 0; i < count; ++i)
    if (len == 0 || memcmp(out + static_cast<uint64_t>(i) * len, cand, len) == 0) return false;
  return true;
}

// True when word (data_len data bytes, then parity) has a zero remainder,
// that is when its stored parity is the parity of its data; false too when
// the code's shared encoder cannot be had.
bool is_codeword(const uint8_t* word, uint64_t data_len, const BchCode* code) {
  const detail::BchSharedEncoder* enc = detail::bch_shared_encoder(code);
  if (!enc) return false;
  uint8_t residue[detail::BCH_MAX_PARITY_BYTES];
  return detail::bch_residue(enc, word, data_len, word + data_len, residue) == 0;
}

}  // namespace

int bch_list_decode_codeword(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len,
                             const BchCode* code, uint8_t* out, int32_t max) {
  if (max <= 0) return 0;
  const int cap = max < BCH_LIST_MAX_CANDIDATES ? max : BCH_LIST_MAX_CANDIDATES;
  const uint64_t pb = bch_parity_bytes(code);
  if (codeword_len != data_len + pb) return -1;
  const int t = code->t;
  const uint64_t nbits = 8 * data_len + code->parity_bits;
  Positions a_pos, b_pos;

  int a = bch_locate_errors(codeword, codeword_len, data_len, code, a_pos);
  if (a <= 0) return 0;

  int count = 0;
  int b = -1;
  MallocPtr<uint8_t> w(malloc(codeword_len));
  if (w) {
    memcpy(w.get(), codeword, codeword_len);
    for (int i = 0; i < a; ++i) detail::bch_flip_bit(w.get(), a_pos[i]);
    b = bch_locate_errors(w.get(), codeword_len, data_len, code, b_pos);
    if (b >= 0 && b <= t) {
      // The combined guess: flip what exactly one pass named. W already has
      // A flipped, so flipping B in it as well cancels the common positions.
      for (int i = 0; i < b; ++i) detail::bch_flip_bit(w.get(), b_pos[i]);
      if (is_codeword(w.get(), data_len, code)) {
        if (data_len) memcpy(out, w.get(), data_len);
        count = 1;
      }
    }
  }

  uint64_t suspects[2 * BCH_MAX_LOCATOR_DEGREE + 2];
  const int room = 2 * t + 2;
  int ns = 0;
  if (b >= 1) {
    for (int i = 0; i < b && ns < room; ++i) suspects[ns++] = b_pos[i];
  } else {
    for (int i = 0; i < a && ns < room; ++i) {
      uint64_t p = a_pos[i];
      if (p > 0) suspects[ns++] = p - 1;
      if (ns < room && p + 1 < nbits) suspects[ns++] = p + 1;
    }
  }
  // Duplicates go: each later copy is overwritten by the last entry.
  for (int i = 0; i < ns; ++i) {
    for (int j = i + 1; j < ns;) {
      if (suspects[j] == suspects[i])
        suspects[j] = suspects[--ns];
      else
        ++j;
    }
  }

  if (count >= cap || ns == 0) return count;
  MallocPtr<uint8_t> trial(malloc(codeword_len));
  MallocPtr<uint8_t> data(malloc(data_len ? data_len : 1));
  if (!trial || !data) return count;
  for (int i = 0; i < ns && count < cap; ++i) {
    memcpy(trial.get(), codeword, codeword_len);
    detail::bch_flip_bit(trial.get(), suspects[i]);
    if (bch_decode(trial.get(), codeword_len, data_len, code, data.get(), nullptr) != 0) continue;
    if (!is_new(out, count, data.get(), data_len)) continue;
    if (data_len) memcpy(out + static_cast<uint64_t>(count) * data_len, data.get(), data_len);
    ++count;
  }
  return count;
}

int bch_list_decode(const uint8_t* encoded, uint64_t encoded_len, uint64_t data_len,
                    const BchCode* code, uint8_t* out, int32_t max) {
  if (max <= 0) return 0;
  const int cap = max < BCH_LIST_MAX_CANDIDATES ? max : BCH_LIST_MAX_CANDIDATES;
  const uint64_t pb = bch_parity_bytes(code);
  if (data_len == 0) {
    if (encoded_len != pb) return -1;
    return bch_list_decode_codeword(encoded, pb, 0, code, out, cap);
  }
  const uint64_t k = bch_data_bytes(code);
  const uint64_t words = data_len / k + (data_len % k != 0);
  // Per codeword: its plain result; offsets and sizes follow from the
  // framing (codeword i starts at i * (k + pb), carries min(k, rest) bytes).
  MallocPtr<uint8_t> assembled(calloc(data_len, 1));
  MallocPtr<uint8_t> ok(calloc(words, 1));
  if (!assembled || !ok) return -1;

  bool any_failed = false;
  for (uint64_t i = 0; i < words; ++i) {
    const uint64_t doff = i * k, c = data_len - doff < k ? data_len - doff : k;
    const uint64_t eoff = i * (k + pb);
    bool inside = eoff <= encoded_len && c + pb <= encoded_len - eoff;
    if (inside &&
        bch_decode(encoded + eoff, c + pb, c, code, assembled.get() + doff, nullptr) == 0) {
      ok[i] = 1;
    } else {
      if (inside) memcpy(assembled.get() + doff, encoded + eoff, c);
      any_failed = true;
    }
  }

  int count = 0;
  for (uint64_t i = 0; i < words && count < cap; ++i) {
    if (ok[i] && any_failed) continue;
    const uint64_t doff = i * k, c = data_len - doff < k ? data_len - doff : k;
    const uint64_t eoff = i * (k + pb);
    if (eoff > encoded_len || c + pb > encoded_len - eoff) continue;
    MallocPtr<uint8_t> cands(malloc(BCH_LIST_MAX_CANDIDATES * c));
    if (!cands) return count;
    int got = bch_list_decode_codeword(encoded + eoff, c + pb, c, code, cands.get(),
                                       BCH_LIST_MAX_CANDIDATES);
    for (int j = 0; j < got && count < cap; ++j) {
      uint8_t* slot = out + static_cast<uint64_t>(count) * data_len;
      memcpy(slot, assembled.get(), data_len);
      memcpy(slot + doff, cands.get() + static_cast<uint64_t>(j) * c, c);
      if (is_new(out, count, slot, data_len)) ++count;
    }
  }
  return count;
}

}  // namespace dunor
