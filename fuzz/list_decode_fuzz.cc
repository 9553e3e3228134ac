// Candidate list decoding on arbitrary codewords and buffers.
//
// bch_list_decode_codeword on a case of bch_cases.h, with any number of
// slots offered, and bch_list_decode on a buffer of a few codewords, raw or
// encoded and damaged. Neither reads outside its input or writes outside
// the slots offered (a slot past the count may hold a rejected duplicate),
// and:
//   - the count is -1 (bad length) or 0 to min(max, 16), the candidates
//     are pairwise distinct;
//   - a codeword with 1 to t damaged bits offers the data sent first;
//   - a codeword that is already valid offers nothing;
//   - in a buffer where some codewords fail plain decoding, every candidate
//     holds the plain decoding of the codewords that did not fail; where
//     none fails, every candidate differs from the plain decoding in at most
//     one codeword's data.

#include <cstdint>
#include <cstring>
#include <vector>

#include "bch/codec.h"
#include "bch/decoder.h"
#include "bch/list_decode.h"
#include "bch_cases.h"

using namespace dunor;
using namespace dunor::fuzz;

namespace {

// Slots offered, and a guard area after them that must stay untouched.
constexpr int GUARD = 16;

void check_distinct(const uint8_t* out, int count, uint64_t data_len) {
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j)
      FUZZ_CHECK(data_len > 0 &&
                 std::memcmp(out + i * data_len, out + j * data_len, data_len) != 0);
}

void codeword_case(FuzzInput& in, int max) {
  BchCase c = read_bch_case(in, 3);
  HeapBytes word(c.word);
  const int slots = max > 0 ? max : 0;
  std::vector<uint8_t> out(slots * c.data_len + GUARD, 0xA5);
  const int n =
      bch_list_decode_codeword(word.data(), word.size(), c.data_len, c.code, out.data(), max);
  FUZZ_CHECK(std::memcmp(word.data(), c.word.data(), word.size()) == 0);
  const int cap = max < BCH_LIST_MAX_CANDIDATES ? max : BCH_LIST_MAX_CANDIDATES;
  FUZZ_CHECK(n >= 0 && n <= (cap > 0 ? cap : 0));
  for (size_t i = out.size() - GUARD; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xA5);
  check_distinct(out.data(), n, c.data_len);

  const uint64_t nbits = bch_positions(c.data_len, c.code);
  // A valid word: re-encoding its data bytes gives it back.
  std::vector<uint8_t> again(c.word.size());
  FUZZ_CHECK(bch_encode(c.word.data(), c.data_len, c.code, again.data()) == 0);
  if (differing_positions(again.data(), c.word.data(), nbits).empty()) FUZZ_CHECK(n == 0);
  if (c.encoded && max > 0) {
    const size_t dmg = differing_positions(c.sent.data(), c.word.data(), nbits).size();
    if (dmg >= 1 && dmg <= c.code->t) {
      FUZZ_CHECK(n >= 1);
      FUZZ_CHECK(c.data_len == 0 || std::memcmp(out.data(), c.sent.data(), c.data_len) == 0);
    }
  }
}

void buffer_case(FuzzInput& in, int max) {
  const BchCode* code = bch_code_by_id(read_bch_code_id(in));
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  const uint64_t data_len = in.range(0, 200);
  const uint64_t full = bch_encoded_size(data_len, code);
  std::vector<uint8_t> enc(full);
  if (in.u8() & 1) {
    std::vector<uint8_t> sent(data_len);
    const int nflips = in.u8() % 24;
    std::vector<uint64_t> flips;
    for (int i = 0; i < nflips; ++i) flips.push_back(in.range(0, 8 * full - 1));
    auto d = in.bytes(data_len);
    copy_bytes(sent.data(), d);
    FUZZ_CHECK(bch_encode_buffer(sent.data(), data_len, code, enc.data()) == full);
    for (uint64_t p : flips) flip_bit(enc.data(), p);
  } else {
    auto raw = in.bytes(full);
    copy_bytes(enc.data(), raw);
  }
  HeapBytes buf(enc);
  const int slots = max > 0 ? max : 0;
  const uint64_t slot_len = data_len;
  std::vector<uint8_t> out(slots * slot_len + GUARD, 0xA5);
  const int n = bch_list_decode(buf.data(), buf.size(), data_len, code, out.data(), max);
  FUZZ_CHECK(std::memcmp(buf.data(), enc.data(), full) == 0);
  const int cap = max < BCH_LIST_MAX_CANDIDATES ? max : BCH_LIST_MAX_CANDIDATES;
  FUZZ_CHECK(n >= 0 && n <= (cap > 0 ? cap : 0));
  for (size_t i = out.size() - GUARD; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xA5);
  check_distinct(out.data(), n, slot_len);
  if (data_len == 0) return;

  // Plain decoding, codeword by codeword.
  std::vector<uint8_t> plain(data_len);
  std::vector<bool> ok;
  std::vector<uint64_t> starts;
  for (uint64_t p = 0, o = 0; p < data_len;) {
    const uint64_t c = data_len - p < k ? data_len - p : k;
    ok.push_back(bch_decode(enc.data() + o, c + pb, c, code, plain.data() + p, nullptr) == 0);
    starts.push_back(p);
    p += c;
    o += c + pb;
  }
  starts.push_back(data_len);
  bool any_failed = false;
  for (bool b : ok) any_failed = any_failed || !b;
  for (int i = 0; i < n; ++i) {
    const uint8_t* cand = out.data() + i * slot_len;
    int ranges_differing = 0;
    for (size_t w = 0; w < ok.size(); ++w) {
      const uint64_t a = starts[w], b = starts[w + 1];
      const bool same = std::memcmp(cand + a, plain.data() + a, b - a) == 0;
      if (any_failed && ok[w]) FUZZ_CHECK(same);
      if (!same) ++ranges_differing;
    }
    if (!any_failed) FUZZ_CHECK(ranges_differing <= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t head = in.u8();
  const int max = static_cast<int>(head >> 1) % 22 - 2;  // -2 to 19
  if (head & 1) {
    buffer_case(in, max);
  } else {
    codeword_case(in, max);
  }
  return 0;
}
