// The buffer codec on arbitrary buffers of arbitrary codes: the processor
// paths (one shared encoder, a word-wide register, clean codewords copied
// without bch_decode) against the reference forms that run one bch_encode or
// bch_decode per codeword, and the batch drivers against the buffer ones.
//
// Input: the code, the data length (up to a few codewords of the small
// codes), a length skew for the encoded buffer, then either raw encoded
// bytes or data to encode and bit flips to apply anywhere in the encoding
// (padding bits included). Checked:
//   - bch_encode_buffer writes bch_encoded_size bytes, equal to the
//     reference encoding;
//   - bch_decode_buffer gives the reference's result, data and count;
//   - an encoding with at most t flipped code bits per codeword decodes to
//     the data, with the flipped code bits as the count; a wrong length is
//     refused;
//   - a batch of the same jobs (and one without a code, which fails alone)
//     gives the same results.

#include <cstdint>
#include <cstring>
#include <vector>

#include "bch/batch.h"
#include "bch/codec.h"
#include "bch/codec_internal.h"
#include "bch_cases.h"
#include "reference/reference.h"

using namespace dunor;
using namespace dunor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const BchCode* code = bch_code_by_id(read_bch_code_id(in));
  const uint64_t k = bch_data_bytes(code), pb = bch_parity_bytes(code);
  const uint64_t data_len = in.range(0, 600);
  const uint64_t full = bch_encoded_size(data_len, code);
  const uint8_t skew_byte = in.u8();
  const int64_t skew = skew_byte % 16 == 0 ? (skew_byte & 16 ? 1 : -1) : 0;
  const bool encoded_case = in.u8() & 1;

  std::vector<uint8_t> sent(data_len);
  std::vector<uint8_t> enc(full);
  std::vector<int> damage_per_word;
  if (encoded_case) {
    const int nflips = in.u8() % 16;
    std::vector<uint64_t> flips;
    for (int i = 0; i < nflips; ++i) flips.push_back(in.range(0, 8 * full - 1));
    auto d = in.bytes(data_len);
    copy_bytes(sent.data(), d);
    FUZZ_CHECK(bch_encode_buffer(sent.data(), data_len, code, enc.data()) == full);
    std::vector<uint8_t> ref(full);
    FUZZ_CHECK(detail::bch_encode_buffer_reference(sent.data(), data_len, code, ref.data()) ==
               full);
    FUZZ_CHECK(enc == ref);
    const std::vector<uint8_t> clean = enc;
    for (uint64_t p : flips) flip_bit(enc.data(), p);
    // Flipped code bits per codeword (padding bits are no code bits).
    for (uint64_t p = 0, o = 0; p < data_len || (data_len == 0 && o == 0);) {
      const uint64_t c = data_len - p < k ? data_len - p : k;
      const uint64_t nbits = 8 * c + code->parity_bits;
      damage_per_word.push_back(
          static_cast<int>(differing_positions(clean.data() + o, enc.data() + o, nbits).size()));
      p += c;
      o += c + pb;
      if (data_len == 0) break;
    }
  } else {
    auto raw = in.bytes(full);
    copy_bytes(enc.data(), raw);
  }

  const uint64_t len = skew < 0 && full == 0 ? 0 : full + skew;
  std::vector<uint8_t> buf_store(enc);
  buf_store.resize(len, 0);
  HeapBytes buf(buf_store);

  HeapBytes out(std::vector<uint8_t>(data_len, 0));
  HeapBytes ref_out(std::vector<uint8_t>(data_len, 0));
  int32_t corrected = -1;
  const int rc = bch_decode_buffer(buf.data(), buf.size(), data_len, code, out.data(), &corrected);
  int64_t ref_corrected = -1;
  const int ref_rc = detail::bch_decode_buffer_reference(buf.data(), buf.size(), data_len, code,
                                                         ref_out.data(), &ref_corrected);
  FUZZ_CHECK(rc == ref_rc);
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (rc == 0) {
    FUZZ_CHECK(std::memcmp(out.data(), ref_out.data(), data_len) == 0);
    FUZZ_CHECK(corrected == detail::bch_corrected_count(ref_corrected));
  } else {
    FUZZ_CHECK(corrected == 0);
  }
  if (skew != 0) FUZZ_CHECK(rc == -1);

  if (encoded_case && skew == 0) {
    bool within = true;
    int total = 0;
    for (int dmg : damage_per_word) {
      within = within && dmg <= code->t;
      total += dmg;
    }
    if (within) {
      FUZZ_CHECK(rc == 0);
      FUZZ_CHECK(data_len == 0 || std::memcmp(out.data(), sent.data(), data_len) == 0);
      FUZZ_CHECK(corrected == total);
    }
  }

  // The same decoding as a batch, beside a job without a code.
  std::vector<uint8_t> batch_out(data_len + 1, 0), spare(8, 0);
  BchDecodeJob jobs[2] = {
      {buf.data(), buf.size(), data_len, code, batch_out.data(), data_len, 0, -1, 7},
      {buf.data(), buf.size(), data_len, nullptr, spare.data(), spare.size(), 0, -1, 7},
  };
  const int brc = bch_decode_batch(jobs, 2);
  FUZZ_CHECK(brc == 1);
  FUZZ_CHECK(jobs[1].status == -1 && jobs[1].out_len == 0);
  FUZZ_CHECK(jobs[0].status == rc);
  if (rc == 0) {
    FUZZ_CHECK(jobs[0].out_len == data_len && jobs[0].corrected == corrected);
    FUZZ_CHECK(std::memcmp(batch_out.data(), out.data(), data_len) == 0);
  } else {
    FUZZ_CHECK(jobs[0].out_len == 0);
  }

  if (encoded_case) {
    std::vector<uint8_t> again(full + 1, 0);
    BchEncodeJob ejob = {sent.data(), data_len, code, again.data(), full, 0, -1, 7};
    FUZZ_CHECK(bch_encode_batch(&ejob, 1) == 0);
    FUZZ_CHECK(ejob.status == 0 && ejob.out_len == full);
    std::vector<uint8_t> clean(full);
    bch_encode_buffer(sent.data(), data_len, code, clean.data());
    FUZZ_CHECK(std::memcmp(again.data(), clean.data(), full) == 0);
  }
  return 0;
}
