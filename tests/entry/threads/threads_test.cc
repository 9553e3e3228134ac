// The library on many threads at once, from a cold start. Every thread runs
// the CRCs, SHA-256, the BCH core, the codec drivers and the entry pipeline
// on data of its own, all threads released together, so that their first
// calls race to build the shared tables (one code and degree shared by
// several threads, others distinct); one thread meanwhile changes the back
// end's execution mode. The results are then checked against the same work
// done again on one thread. This program is its own process so that nothing
// is built before the threads start; the ThreadSanitizer build runs it too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dunor.h"
#include "entry/entry_helpers.h"

namespace dunor {
namespace {

using testing_entry::Bytes;
using testing_entry::flip_bit;

constexpr int kThreads = 8;
// Codes of the threads: pairs share a code, the rest spread over the field
// degrees (m 7 to 22) and strengths.
constexpr uint16_t kCodeIds[kThreads] = {1, 1, 11, 30, 40, 40, 62, 82};

// Everything one thread computes, compared field by field.
struct Results {
  uint32_t crc32 = 0;
  uint16_t crc16 = 0;
  std::string sha_hex;
  Bytes codeword;         // bch_encode of one word
  Bytes decoded_word;     // bch_decode of it with t flips
  int word_corrected = -1;
  std::vector<uint64_t> located;
  uint32_t field_exp_sample = 0;
  Bytes encoded;          // bch_encode_buffer
  Bytes decoded;          // bch_decode_buffer of it, damaged
  int32_t buffer_corrected = -1;
  int batch_encode = -2, batch_decode = -2;
  Bytes batch_out;
  int list_count = -2;
  Bytes list_out;
  int entry_rc = -2;
  Bytes payload;
  int entry_decode_rc = -2;
  Bytes content;
  int32_t entry_corrected = -1;
  bool operator==(const Results&) const = default;
};

Bytes random_bytes(std::mt19937_64& rng, size_t len) {
  Bytes b(len);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Flips up to `count` distinct code bits of the codeword of data_len data
// bytes at word.
void damage(std::mt19937_64& rng, uint8_t* word, size_t data_len, const BchCode* c, int count) {
  const uint64_t bits = 8 * uint64_t(data_len) + c->parity_bits;
  std::vector<uint64_t> done;
  while (int(done.size()) < count) {
    uint64_t p = rng() % bits;
    if (std::find(done.begin(), done.end(), p) != done.end()) continue;
    done.push_back(p);
    flip_bit(word, p);
  }
}

Results work(int index, uint64_t seed) {
  std::mt19937_64 rng(seed + uint64_t(index));
  const BchCode* c = bch_code_by_id(kCodeIds[index]);
  Results r;
  const Bytes data = random_bytes(rng, 3000 + rng() % 2000);

  r.crc32 = crc32_compute(data.data(), data.size());
  r.crc16 = crc16_compute(data.data(), data.size());
  char hex[SHA256_HEX_SIZE];
  sha256_hex(data.data(), data.size(), hex);
  r.sha_hex = hex;

  // The core on one shortened word.
  const size_t k = std::min<size_t>(bch_data_bytes(c), 200);
  const size_t pb = bch_parity_bytes(c);
  r.codeword.assign(k + pb, 0);
  bch_encode(data.data(), k, c, r.codeword.data());
  Bytes word = r.codeword;
  damage(rng, word.data(), k, c, c->t);
  uint64_t pos[32];
  int found = bch_locate_errors(word.data(), word.size(), k, c, pos);
  if (found > 0) r.located.assign(pos, pos + found);
  r.decoded_word.assign(k, 0);
  bch_decode(word.data(), word.size(), k, c, r.decoded_word.data(), &r.word_corrected);
  const GaloisField* f = gf_get_field(c->m);
  r.field_exp_sample = f ? f->exp[f->n / 3] : 0;

  // The buffer drivers, on several codewords when the code is short.
  r.encoded.assign(bch_encoded_size(data.size(), c), 0);
  bch_encode_buffer(data.data(), data.size(), c, r.encoded.data());
  Bytes damaged = r.encoded;
  damage(rng, damaged.data(), std::min<size_t>(data.size(), bch_data_bytes(c)), c, 1);
  r.decoded.assign(data.size(), 0);
  bch_decode_buffer(damaged.data(), damaged.size(), data.size(), c, r.decoded.data(),
                    &r.buffer_corrected);

  // A batch of two jobs each way.
  Bytes enc_out(2 * r.encoded.size());
  BchEncodeJob ej[2] = {};
  for (int j = 0; j < 2; ++j)
    ej[j] = {data.data(), data.size(), c, enc_out.data() + j * r.encoded.size(),
             r.encoded.size(), 0, 0, 0};
  r.batch_encode = bch_encode_batch(ej, 2);
  r.batch_out.assign(2 * data.size(), 0);
  BchDecodeJob dj[2] = {};
  for (int j = 0; j < 2; ++j)
    dj[j] = {enc_out.data() + j * r.encoded.size(), r.encoded.size(), data.size(), c,
             r.batch_out.data() + j * data.size(), data.size(), 0, 0, 0};
  r.batch_decode = bch_decode_batch(dj, 2);

  // Candidates of a word one error beyond t.
  Bytes beyond = r.codeword;
  damage(rng, beyond.data(), k, c, c->t + 1);
  r.list_out.assign(16 * k, 0);
  r.list_count = bch_list_decode_codeword(beyond.data(), beyond.size(), k, c,
                                          r.list_out.data(), 16);

  // The entry pipeline: compressible text at level 1, strength 1.
  Bytes text(2000 + rng() % 1000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = "abc de\n"[(i * 7 + rng() % 3) % 7];
  uint8_t* payload = nullptr;
  uint64_t stored = 0, data_size = 0;
  uint16_t code_id = 0, crc = 0;
  int32_t prot = 0, level_used = 0;
  uint8_t sha[32];
  r.entry_rc = entry_encode(text.data(), text.size(), 1, EntryEncodeOptions{1, nullptr},
                            &payload, &stored, &data_size, &code_id, &prot, &level_used, sha,
                            &crc);
  if (r.entry_rc == 0) {
    r.payload.assign(payload, payload + stored);
    free(payload);
    payload = r.payload.data();
    Bytes hurt = r.payload;
    hurt[stored / 2] ^= 0x08;
    uint8_t* content = nullptr;
    uint64_t content_size = 0;
    r.entry_decode_rc = entry_decode(hurt.data(), stored, level_used != 0, prot, code_id, sha,
                                     data_size, &content, &content_size, &r.entry_corrected, crc);
    if (content) r.content.assign(content, content + content_size);
    free(content);
  }
  return r;
}

TEST(LibraryThreads, EveryPartRunsOnManyThreadsAtOnceFromAColdStart) {
  const uint64_t seed = testing_entry::test_seed("threads");
  std::vector<Results> got(kThreads);
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = work(i, seed);
    });
  start.arrive_and_wait();
  // The mode changes under the running jobs; the null back end declines in
  // every mode, so no result depends on when.
  for (int round = 0; round < 100; ++round) {
    EXPECT_EQ(bch_set_backend_mode(round % 2 ? BCH_MODE_CPU : BCH_MODE_AUTO), 0);
    EXPECT_GE(bch_get_backend_mode(), 0);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bch_set_backend_mode(BCH_MODE_AUTO), 0);

  for (int i = 0; i < kThreads; ++i) {
    Results want = work(i, seed);
    const BchCode* c = bch_code_by_id(kCodeIds[i]);
    // The work itself came out right, not merely the same twice.
    EXPECT_EQ(want.word_corrected, c->t) << "thread " << i;
    EXPECT_EQ(want.located.size(), size_t(c->t)) << "thread " << i;
    EXPECT_EQ(want.buffer_corrected, 1) << "thread " << i;
    EXPECT_EQ(want.batch_encode, 0) << "thread " << i;
    EXPECT_EQ(want.batch_decode, 0) << "thread " << i;
    EXPECT_EQ(want.entry_rc, 0) << "thread " << i;
    EXPECT_EQ(want.entry_decode_rc, 0) << "thread " << i;
    EXPECT_TRUE(got[i] == want) << "thread " << i << " differs from the same work on one thread";
  }
}

}  // namespace
}  // namespace dunor
