// The bit-flip decoders on arbitrary codewords: bch_flip1_decode,
// bch_flip2_decode and bch_suspect_positions, and the attempt against its
// reference form.
//
// Cases come from bch_cases.h with up to t + 2 damaged bits and short data.
// Deadlines are counted in readings of the clock, not in seconds: this
// target links with --wrap=clock_gettime, and while a search runs the
// monotonic clock reads 1, 2, 3 and so on, so that a deadline of k lets a
// search read the clock k times and stops it at its next reading, the same
// on every run. The input asks for no deadline or one of 0 to 3 readings. A
// search whose whole sweep would be long (sweep_work over its budget) is
// held to a deadline (the input's where that is sooner) that lets the
// one-bit search try its suspects and the first position of its sweep, and
// the two-bit search its pairs of suspects and the second bits of its first
// three first positions (each at most N attempts); a two-bit search far
// over its budget does not run.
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
//   - a deadline of 0 stops either search after at most one attempt, with
//     timed_out set; no deadline never sets it;
//   - suspect positions are distinct, below N and at most max;
//   - bch_flip_decode_attempt and the reference form agree on result, data
//     and counters for a guess of one or two positions.

#include <time.h>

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

// The clock the searches read (see above). Readings outside a search, and
// of other clocks, are the real ones.
extern "C" int __real_clock_gettime(clockid_t id, struct timespec* ts);
extern "C" int __wrap_clock_gettime(clockid_t id, struct timespec* ts);

namespace {

int clock_readings = -1;  // -1: the real clock

// Counts the readings of the monotonic clock from 0 while it lives.
struct CountedClock {
  CountedClock() { clock_readings = 0; }
  ~CountedClock() { clock_readings = -1; }
  CountedClock(const CountedClock&) = delete;
  CountedClock& operator=(const CountedClock&) = delete;
};

}  // namespace

extern "C" int __wrap_clock_gettime(clockid_t id, struct timespec* ts) {
  if (clock_readings < 0 || id != CLOCK_MONOTONIC) return __real_clock_gettime(id, ts);
  ts->tv_sec = ++clock_readings;
  ts->tv_nsec = 0;
  return 0;
}

namespace {

constexpr int GUARD = 16;
constexpr size_t FLIP_CASE_MAX_DATA = 24;

// The work of a search's whole sweep, held against a budget. A one-bit
// attempt builds a locator of up to t + 1 terms and checks that it splits,
// quadratic in t over a constant share about as large as t = 5 adds, and
// over the fields above GF(2^16), whose tables miss the caches, costs ten
// times as much; the one-bit budget (units of about 30 ns under the
// sanitizers) admits whole sweeps up to t = 16 on the smaller fields. A
// two-bit sweep is bounded by its first positions times N times t: up to
// 128 x 128 with t = 1, so that a sweep whose first positions end below its
// last position, which takes some 20 ms, runs with a deadline; over
// FLIP2_RUN_LIMIT the two-bit search does not run (its setup alone would
// take milliseconds on those codes).
constexpr uint64_t FLIP1_WORK_BUDGET = 150000;
constexpr uint64_t FLIP2_WORK_BUDGET = 16384;
constexpr uint64_t FLIP2_RUN_LIMIT = 60000;
constexpr int FLIP2_SWEPT_FIRSTS = 3;

uint64_t sweep_work(int bits, uint64_t nbits, uint64_t suspects, const BchCode* code) {
  const uint64_t t = static_cast<uint64_t>(code->t);
  if (bits == 2) {
    const uint64_t first = nbits < BCH_FLIP2_FIRST_POSITIONS ? nbits : BCH_FLIP2_FIRST_POSITIONS;
    return first * nbits * t;
  }
  return (nbits + suspects) * (t * t + 31) * (code->m > 16 ? 10 : 1);
}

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
  const int max = static_cast<int>(head % 70) - 2;                 // -2 to 67
  const int asked_deadline = head >= 240 ? (head - 240) % 4 : -1;  // readings, or none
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
  for (int bits = 1; bits <= 2; ++bits) {
    const uint64_t work = sweep_work(bits, nbits, static_cast<uint64_t>(scount), code);
    int deadline = asked_deadline;
    if (work > (bits == 1 ? FLIP1_WORK_BUDGET : FLIP2_WORK_BUDGET)) {
      if (bits == 2 && work > FLIP2_RUN_LIMIT) break;
      // One reading after each suspect (pair of suspects), then one for
      // the sweep (for each of the first three first positions).
      const int most = bits == 1 ? scount : scount * (scount - 1) / 2 + FLIP2_SWEPT_FIRSTS;
      if (deadline < 0 || deadline > most) deadline = most;
    }
    std::vector<uint8_t> out(slots * c.data_len + GUARD, 0xA5);
    FlipDecodeStats st = {9, 9, 9, 9, 9};
    const auto search = bits == 1 ? bch_flip1_decode : bch_flip2_decode;
    const CountedClock clock;
    const int n = search(word.data(), word.size(), c.data_len, code, out.data(), max, sp, scount,
                         &st, deadline < 0 ? -1.0 : deadline);
    FUZZ_CHECK(std::memcmp(word.data(), c.word.data(), word.size()) == 0);
    FUZZ_CHECK(n != -1);
    const bool found = check_search(c, n, max, out, st, bits);
    if (plain_ok || max < 1) FUZZ_CHECK(n == 0 && st.attempts == 0);
    // The clock is read only against a deadline, and the first reading past
    // it ends the search.
    if (deadline < 0) {
      FUZZ_CHECK(clock_readings == 0 && st.timed_out == 0);
    } else {
      FUZZ_CHECK(clock_readings <= deadline + 1);
      FUZZ_CHECK(st.timed_out == (clock_readings > deadline ? 1 : 0));
    }
    if (!plain_ok && max >= 1 && deadline == 0) FUZZ_CHECK(st.timed_out == 1 && st.attempts <= 1);
    // A search that ran to its end finds the data sent when the damage is
    // one (two) bits beyond t and, for two bits, every position is a first
    // position.
    const int cap = max < BCH_FLIP_MAX_CANDIDATES ? max : BCH_FLIP_MAX_CANDIDATES;
    if (!plain_ok && st.timed_out == 0 && damage == size_t(code->t) + bits && n < cap &&
        (bits == 1 || nbits <= BCH_FLIP2_FIRST_POSITIONS))
      FUZZ_CHECK(found);
  }

  // One guess through the attempt and its reference form.
  const BchEncoder* enc = nullptr;
  const GaloisField* field = nullptr;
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
  std::free(syn);
  return 0;
}
