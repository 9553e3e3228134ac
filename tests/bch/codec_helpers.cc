/*
 * Makes random buffers, encodes them slice by slice and damages chosen codewords, giving tests a
 * plain loop over bch_encode to compare the codec drivers with. frame_reference and words_of must
 * cut the data alike, since the offsets from words_of index the bytes that frame_reference lays
 * out. Data and flips draw on the caller's generator, so the order of calls decides the values.
 */
#include "codec_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "bch/decoder.h"
#include "bch/encoder.h"

namespace dunor::codec_test {

uint64_t test_seed() {
  // Initialised on the first call only, so later calls return the same seed without printing; text
  // that is not a number reads as 0.
  static const uint64_t seed = [] {
    const char* env = getenv("DUNOR_TEST_SEED");
    uint64_t s =
        env ? strtoull(env, nullptr, 10)
            : (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    printf("codec tests: seed %llu (set DUNOR_TEST_SEED to repeat)\n",
           static_cast<unsigned long long>(s));
    return s;
  }();
  return seed;
}

Bytes random_bytes(std::mt19937_64& rng, size_t len) {
  Bytes b(len);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void flip_bit(uint8_t* word, uint64_t p) {
  word[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8));
}

uint64_t code_bits(uint64_t data_len, const BchCode* code) {
  return 8 * data_len + code->parity_bits;
}

std::vector<uint64_t> flip_random(std::mt19937_64& rng, uint8_t* word, uint64_t data_len,
                                  const BchCode* code, int count) {
  const uint64_t n = code_bits(data_len, code);
  // A set, because flipping a position twice would undo it; count must not exceed n or the loop
  // never ends.
  std::set<uint64_t> picked;
  while (static_cast<int>(picked.size()) < count) picked.insert(rng() % n);
  for (uint64_t p : picked) flip_bit(word, p);
  return {picked.begin(), picked.end()};
}

Bytes frame_reference(const Bytes& data, const BchCode* code) {
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  Bytes out;
  uint64_t p = 0;
  // Tested at the end so that empty data still makes one pass, with c = 0.
  do {
    uint64_t c = std::min<uint64_t>(k, data.size() - p);
    Bytes word(c + pb);
    static const uint8_t none = 0;
    if (bch_encode(c ? data.data() + p : &none, c, code, word.data()) != 0) abort();
    out.insert(out.end(), word.begin(), word.end());
    p += c;
  } while (p < data.size());
  return out;
}

// With k = 100, pb = 10 and 250 bytes: {0, 0, 100}, {100, 110, 100}, {200, 220, 50}. Length 0
// gives no words, unlike frame_reference.
std::vector<Word> words_of(uint64_t data_len, const BchCode* code) {
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  std::vector<Word> w;
  for (uint64_t p = 0; p < data_len; p += k)
    w.push_back({p, p / k * (k + pb), std::min(k, data_len - p)});
  return w;
}

bool damage_beyond_repair(std::mt19937_64& rng, Bytes& encoded, const Word& w, const BchCode* code,
                          int count) {
  uint8_t* word = encoded.data() + w.encoded_offset;
  flip_random(rng, word, w.data_len, code, count);
  // The extra byte keeps the output pointer non-null when data_len is 0.
  Bytes sink(w.data_len + 1);
  return bch_decode(word, w.data_len + bch_parity_bytes(code), w.data_len, code, sink.data(),
                    nullptr) != 0;
}

}  // namespace dunor::codec_test
