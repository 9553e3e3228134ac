// bch_decode and bch_locate_errors on arbitrary words of arbitrary codes.
//
// Whatever the word, neither reads outside it or modifies it, and:
//   - a success hands out data whose codeword lies exactly `corrected` bits
//     from the received word, with corrected at most t;
//   - bch_locate_errors then reports exactly those differing positions (0
//     for a word that is already a codeword);
//   - a word built as a codeword with at most t damaged bits always decodes
//     to the data sent, with corrected the number of bits really changed;
//   - a word of the wrong length is refused and the output left alone.

#include <cstdint>
#include <cstring>
#include <vector>

#include "bch/decoder.h"
#include "bch_cases.h"

using namespace dunor;
using namespace dunor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t length_skew = in.u8();
  BchCase c = read_bch_case(in, 3);
  const BchCode* code = c.code;
  const uint64_t nbits = bch_positions(c.data_len, code);
  HeapBytes word(c.word);

  // A length one byte off either way is refused before anything is read.
  if (length_skew % 8 == 0 && word.size() > 0) {
    const size_t wrong = length_skew & 8 ? word.size() - 1 : word.size() + 1;
    std::vector<uint8_t> out(c.data_len + 1, 0xA5);
    int corrected = 99;
    FUZZ_CHECK(bch_decode(word.data(), wrong, c.data_len, code, out.data(), &corrected) == -1);
    FUZZ_CHECK(corrected == 0);
    for (uint8_t b : out) FUZZ_CHECK(b == 0xA5);
    uint64_t positions[32];
    FUZZ_CHECK(bch_locate_errors(word.data(), wrong, c.data_len, code, positions) == -1);
    return 0;
  }

  HeapBytes out(std::vector<uint8_t>(c.data_len, 0));
  int corrected = -1;
  const int rc = bch_decode(word.data(), word.size(), c.data_len, code, out.data(), &corrected);
  FUZZ_CHECK(std::memcmp(word.data(), c.word.data(), word.size()) == 0);
  uint64_t positions[32];
  const int located = bch_locate_errors(word.data(), word.size(), c.data_len, code, positions);
  FUZZ_CHECK(located >= -1 && located <= 32);
  FUZZ_CHECK(std::memcmp(word.data(), c.word.data(), word.size()) == 0);

  if (c.encoded) {
    const auto damage = differing_positions(c.sent.data(), c.word.data(), nbits);
    if (damage.size() <= code->t) {
      FUZZ_CHECK(rc == 0);
      FUZZ_CHECK(c.data_len == 0 || std::memcmp(out.data(), c.sent.data(), c.data_len) == 0);
      FUZZ_CHECK(corrected == static_cast<int>(damage.size()));
    }
  }
  if (rc != 0) {
    FUZZ_CHECK(rc == -1);
    return 0;
  }

  FUZZ_CHECK(corrected >= 0 && corrected <= code->t);
  std::vector<uint8_t> again(word.size());
  FUZZ_CHECK(bch_encode(out.data(), c.data_len, code, again.data()) == 0);
  const auto diff = differing_positions(again.data(), word.data(), nbits);
  FUZZ_CHECK(diff.size() == static_cast<size_t>(corrected));
  if (corrected == 0) {
    FUZZ_CHECK(located == 0);
  } else {
    FUZZ_CHECK(located == corrected);
    FUZZ_CHECK(std::memcmp(positions, diff.data(), diff.size() * sizeof(uint64_t)) == 0);
  }
  return 0;
}
