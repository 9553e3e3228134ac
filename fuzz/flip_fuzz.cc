// The bit-flip decoders on arbitrary codewords: bch_flip1_decode,
// bch_flip2_decode and bch_suspect_positions, and the attempt against its
// reference form.
//
// Cases come from bch_cases.h with up to t + 2 damaged bits and short data,
// so that a whole two-bit sweep stays cheap; the two-bit search runs only
// where its sweep (up to 128 first positions times N) is small. The
// deadline is either none or already past, which keeps runs repeatable.
// Checked:
//   - counts are -1 or 0 to min(max, 64), candidates pairwise distinct, and
//     each decodes to a codeword within t + 1 (one-bit search) or t + 2
//     (two-bit search) bits of the received word; stats.candidates is the
//     count; nothing is written past the slots offered;
//   - a word plain decoding corrects (or a clean one) gives 0 and no
//     attempts;
//   - with exactly t + 1 damaged bits, plain decoding failing (it may land
//     on another codeword instead) and the cap not reached, the one-bit
//     search finds the data sent; with t + 2 and every position among the
//     first positions of the sweep, so does the two-bit search;
//   - a past deadline stops the one-bit search after at most one attempt,
//     with timed_out set;
//   - suspect positions are distinct, below N and at most max;
//   - bch_flip_decode_attempt and the reference form agree on result, data
//     and counters for a guess of one or two positions.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bch/decoder.h"
#include "bch/flip.h"
#include "bch_cases.h"
#include "reference/reference.h"

using namespace dunor;
using namespace dunor::fuzz;

namespace {

constexpr int GUARD = 16;
constexpr size_t FLIP_CASE_MAX_DATA = 24;

bool same_stats(const FlipDecodeStats& a, const FlipDecodeStats& b) {
  return a.attempts == b.attempts && a.locators_accepted == b.locators_accepted &&
         a.verified == b.verified;
}

// Checks one search's output; returns whether the data sent is among the
// candidates.
bool check_search(const BchCase& c, int n, int max, const std::vector<uint8_t>& out,
                  const FlipDecodeStats& st, int reach) {
  const int cap = max < BCH_FLIP_MAX_CANDIDATES ? max : BCH_FLIP_MAX_CANDIDATES;
  FUZZ_CHECK(n >= 0 && n <= (cap > 0 ? cap : 0));
  FUZZ_CHECK(st.candidates == n);
  for (size_t i = out.size() - GUARD; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xA5);
  const uint64_t nbits = bch_positions(c.data_len, c.code);
  bool found = false;
  std::vector<uint8_t> cw(c.word.size());
  for (int i = 0; i < n; ++i) {
    const uint8_t* cand = out.data() + i * c.data_len;
    for (int j = i + 1; j < n; ++j)
      FUZZ_CHECK(c.data_len > 0 && std::memcmp(cand, out.data() + j * c.data_len, c.data_len) != 0);
    FUZZ_CHECK(bch_encode(cand, c.data_len, c.code, cw.data()) == 0);
    FUZZ_CHECK(differing_positions(cw.data(), c.word.data(), nbits).size() <=
               size_t(c.code->t + reach));
    if (c.encoded && (c.data_len == 0 || std::memcmp(cand, c.sent.data(), c.data_len) == 0))
      found = true;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t head = in.u8();
  const int max = static_cast<int>(head % 70) - 2;  // -2 to 67
  const bool past_deadline = head >= 240;
  BchCase c = read_bch_case(in, 2, FLIP_CASE_MAX_DATA);
  const BchCode* code = c.code;
  const uint64_t nbits = bch_positions(c.data_len, code);
  HeapBytes word(c.word);

  // Suspects: from the locator, or from the input, or none.
  const uint8_t how = in.u8();
  std::vector<uint64_t> suspects;
  if (how % 3 == 1) {
    const int want = how / 3 % 40;
    std::vector<uint64_t> got(want + GUARD, ~uint64_t{0});
    const int ns =
        bch_suspect_positions(word.data(), word.size(), c.data_len, code, got.data(), want);
    FUZZ_CHECK(ns >= 0 && ns <= want);
    for (int i = ns; i < static_cast<int>(got.size()); ++i) FUZZ_CHECK(got[i] == ~uint64_t{0});
    for (int i = 0; i < ns; ++i) {
      FUZZ_CHECK(got[i] < nbits);
      for (int j = i + 1; j < ns; ++j) FUZZ_CHECK(got[i] != got[j]);
    }
    suspects.assign(got.begin(), got.begin() + ns);
  } else if (how % 3 == 2) {
    const int ns = in.u8() % 8;
    for (int i = 0; i < ns; ++i) suspects.push_back(in.range(0, nbits + 8));  // some beyond N
  }
  const uint64_t* sp = suspects.empty() ? nullptr : suspects.data();
  const int scount = static_cast<int>(suspects.size());

  std::vector<uint8_t> plain(c.data_len + 1);
  const bool plain_ok =
      bch_decode(word.data(), word.size(), c.data_len, code, plain.data(), nullptr) == 0;
  const size_t damage =
      c.encoded ? differing_positions(c.sent.data(), c.word.data(), nbits).size() : 0;
  const int slots = max > 0 ? max : 0;
  const double deadline = past_deadline ? 0.0 : -1.0;

  {
    std::vector<uint8_t> out(slots * c.data_len + GUARD, 0xA5);
    FlipDecodeStats st = {9, 9, 9, 9, 9};
    const int n = bch_flip1_decode(word.data(), word.size(), c.data_len, code, out.data(), max, sp,
                                   scount, &st, deadline);
    FUZZ_CHECK(std::memcmp(word.data(), c.word.data(), word.size()) == 0);
    FUZZ_CHECK(n != -1);
    const bool found = check_search(c, n, max, out, st, 1);
    if (plain_ok || max < 1) FUZZ_CHECK(n == 0 && st.attempts == 0);
    if (!plain_ok && max >= 1 && past_deadline) FUZZ_CHECK(st.timed_out == 1 && st.attempts <= 1);
    if (!past_deadline) FUZZ_CHECK(st.timed_out == 0);
    const int cap = max < BCH_FLIP_MAX_CANDIDATES ? max : BCH_FLIP_MAX_CANDIDATES;
    if (!plain_ok && !past_deadline && damage == size_t(code->t) + 1 && n < cap) FUZZ_CHECK(found);
  }

  const uint64_t first = nbits < BCH_FLIP2_FIRST_POSITIONS ? nbits : BCH_FLIP2_FIRST_POSITIONS;
  if (first * nbits * code->t <= 60000) {
    std::vector<uint8_t> out(slots * c.data_len + GUARD, 0xA5);
    FlipDecodeStats st = {9, 9, 9, 9, 9};
    const int n = bch_flip2_decode(word.data(), word.size(), c.data_len, code, out.data(), max, sp,
                                   scount, &st, deadline);
    FUZZ_CHECK(std::memcmp(word.data(), c.word.data(), word.size()) == 0);
    FUZZ_CHECK(n != -1);
    const bool found = check_search(c, n, max, out, st, 2);
    if (plain_ok || max < 1) FUZZ_CHECK(n == 0 && st.attempts == 0);
    if (!past_deadline) FUZZ_CHECK(st.timed_out == 0);
    const int cap = max < BCH_FLIP_MAX_CANDIDATES ? max : BCH_FLIP_MAX_CANDIDATES;
    if (!plain_ok && !past_deadline && damage == size_t(code->t) + 2 &&
        nbits <= BCH_FLIP2_FIRST_POSITIONS && n < cap)
      FUZZ_CHECK(found);
  }

  // One guess through the attempt and its reference form.
  BchEncoder* enc = nullptr;
  GaloisField* field = nullptr;
  uint32_t* syn = nullptr;
  const int setup =
      bch_flip_decode_setup(word.data(), word.size(), c.data_len, code, &enc, &field, &syn);
  FUZZ_CHECK(setup == (plain_ok ? 1 : 0));
  if (setup != 0) return 0;
  const int nguess = 1 + (in.u8() & 1);
  uint64_t flips[2] = {in.range(0, nbits - 1), in.range(0, nbits - 1)};
  std::vector<uint8_t> one(word.size());
  std::vector<uint32_t> adjusted(syn, syn + 2 * code->t);
  // The guess's syndromes, taken afresh from the word with the guessed bits
  // flipped (all zero when that is a codeword).
  std::memcpy(one.data(), word.data(), word.size());
  for (int g = 0; g < nguess; ++g) flip_bit(one.data(), flips[g]);
  const int r = bch_codeword_syndromes(one.data(), one.size(), c.data_len, code, adjusted.data());
  FUZZ_CHECK(r == 0 || r == 1);
  if (r == 1) std::fill(adjusted.begin(), adjusted.end(), 0u);
  field = gf_get_field(code->m);
  std::vector<uint8_t> a_out(c.data_len + 1, 0), b_out(c.data_len + 1, 0);
  FlipDecodeStats sa = {0, 0, 0, 0, 0}, sb = {0, 0, 0, 0, 0};
  const int ra = bch_flip_decode_attempt(adjusted.data(), word.data(), word.size(), c.data_len,
                                         code->m, code->t, code->parity_bits, flips, nguess, field,
                                         enc, a_out.data(), &sa);
  const int rb = detail::bch_flip_decode_attempt_reference(
      adjusted.data(), word.data(), word.size(), c.data_len, code->m, code->t, code->parity_bits,
      flips, nguess, field, enc, b_out.data(), &sb);
  FUZZ_CHECK(ra == rb);
  FUZZ_CHECK(same_stats(sa, sb));
  if (ra == 1) FUZZ_CHECK(a_out == b_out);
  bch_encoder_free(enc);
  std::free(syn);
  return 0;
}
