// A program that needs a back end, for the link checks: encodes a few bytes
// through the buffer driver.
#include <cstdio>

#include "bch/code.h"
#include "bch/codec.h"

int main() {
  const uint8_t data[3] = {1, 2, 3};
  uint8_t out[64];
  return dunor::bch_encode_buffer(data, 3, dunor::bch_code_by_id(1), out) == 0;
}
