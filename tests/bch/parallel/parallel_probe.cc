// Runs a buffer through the drivers with every job offered to the parallel
// back end, checks the bytes against the processor path, prints the thread
// count the pool had and "ok", and returns from main with the pool still
// running: stopping it is the exit handler's work.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bch/codec.h"
#include "bch/codec_internal.h"
#include "bch/parallel/backend_parallel.h"

int main() {
  using namespace dunor;
  const BchCode* c = bch_code_by_id(22);
  std::vector<uint8_t> data(1 << 20);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  const uint64_t size = bch_encoded_size(data.size(), c);
  std::vector<uint8_t> enc(size), ref(size), out(data.size());
  bch_parallel_set_run_bytes(64 * 1024);
  bch_set_backend_mode(BCH_MODE_BACKEND);
  const bool encoded = bch_encode_buffer(data.data(), data.size(), c, enc.data()) == size;
  detail::bch_encode_buffer_cpu(data.data(), data.size(), c, ref.data());
  enc[5] ^= 0x10;
  int32_t corrected = 0;
  const bool decoded =
      bch_decode_buffer(enc.data(), size, data.size(), c, out.data(), &corrected) == 0;
  printf("threads %d\n", bch_parallel_threads());
  enc[5] ^= 0x10;
  if (!encoded || enc != ref || !decoded || corrected != 1 || out != data) return 1;
  printf("ok\n");
  return 0;
}
