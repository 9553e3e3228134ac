// SHA-256: every way of computing a digest agrees with the reference form
// written from the definition.
//
// Input: one byte choosing up to three split points, their offsets, then
// the message. Checked:
//   - sha256_digest equals sha256_digest_reference;
//   - init/update/final over the message cut at the chosen points equals it;
//   - every compression form built into this binary (reference, portable,
//     bmi2, shani where the processor has them) turns the same whole blocks
//     into the same state;
//   - sha256_hex renders the digest, lowercase, high nibble first.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "reference/reference.h"
#include "support/sha256.h"
#include "support/sha256_impl.h"

using namespace dunor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const int cuts = in.u8() % 4;
  std::vector<size_t> at;
  for (int i = 0; i < cuts; ++i) at.push_back(in.u16());
  fuzz::HeapBytes msg(in.rest());

  uint8_t want[32], got[32];
  sha256_digest_reference(msg.data(), msg.size(), want);
  sha256_digest(msg.data(), msg.size(), got);
  FUZZ_CHECK(std::memcmp(want, got, 32) == 0);

  Sha256Context ctx;
  sha256_init(&ctx);
  size_t done = 0;
  for (size_t cut : at) {
    size_t n = cut % (msg.size() - done + 1);
    sha256_update(&ctx, msg.data() + done, n);
    done += n;
  }
  sha256_update(&ctx, msg.data() + done, msg.size() - done);
  sha256_final(&ctx, got);
  FUZZ_CHECK(std::memcmp(want, got, 32) == 0);

  const size_t blocks = msg.size() / 64;
  uint32_t ref_state[8];
  std::memcpy(ref_state, SHA256_INITIAL_HASH.data(), sizeof ref_state);
  sha256_blocks_reference(ref_state, msg.data(), blocks);
  const Sha256BlocksFn forms[] = {sha256_blocks_portable, sha256_blocks_bmi2(),
                                  sha256_blocks_shani(), sha256_blocks_active()};
  for (Sha256BlocksFn form : forms) {
    if (!form) continue;
    uint32_t state[8];
    std::memcpy(state, SHA256_INITIAL_HASH.data(), sizeof state);
    form(state, msg.data(), blocks);
    FUZZ_CHECK(std::memcmp(state, ref_state, sizeof state) == 0);
  }

  char hex[SHA256_HEX_SIZE];
  sha256_hex(msg.data(), msg.size(), hex);
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    FUZZ_CHECK(hex[2 * i] == digits[want[i] >> 4]);
    FUZZ_CHECK(hex[2 * i + 1] == digits[want[i] & 15]);
  }
  FUZZ_CHECK(hex[64] == '\0');
  return 0;
}
