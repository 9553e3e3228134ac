// A scriptable accelerator back end for tests of the dispatch rule.
//
// Linked into a test program ahead of libdunor.a, it defines the back-end
// entry points in place of the null back end. It does no real work: on
// command it accepts a job (reports it done and fills the outputs with a
// marker the processor path never writes), declines or fails it (litters the
// outputs, then answers "not done"), and it counts every call with the size
// and code it was offered. Built in variants that leave out the optional
// entry points:
//   full     every entry point, with its own execution mode;
//   partial  no mode query (nor setter) and no batch entry points;
//   bare     only bch_backend_encode and bch_backend_decode.
#pragma once

#include <cstdint>

namespace dunor::test_backend {

// What the outputs hold after a job: DONE_* when the answer meant done,
// LITTER_* when it did not (the drivers must then leave no trace of it).
inline constexpr uint8_t DONE_BYTE = 0xD0;
inline constexpr uint8_t LITTER_BYTE = 0xEE;
inline constexpr int32_t DONE_CORRECTED = 4242;
inline constexpr int32_t LITTER_CORRECTED = -777;
inline constexpr uint64_t DONE_OUT_LEN = 0xD0D0;
inline constexpr uint64_t LITTER_OUT_LEN = 999;
inline constexpr int32_t DONE_STATUS = -7;
inline constexpr int32_t LITTER_STATUS = 5;

// The answers the entry points give until the next script.
struct Script {
  int available = 1;           // bch_backend_available
  uint64_t encode_answer = 0;  // bch_backend_encode; 0 = not done
  int decode_answer = -2;      // bch_backend_decode; 0 = done
  int batch_answer = -2;       // both batch entry points; 0 and 1 = done
};

// Calls since the last reset, with what the last job offered carried.
struct Calls {
  int available = 0;
  int encode = 0;
  int decode = 0;
  int encode_batch = 0;
  int decode_batch = 0;
  int get_mode = 0;
  uint64_t last_size = 0;  // data_len of the last single job
  int last_code_id = 0;    // its code's id
  int32_t last_count = 0;  // job count of the last batch
};

// Which optional entry points this variant defines.
bool has_mode_query();
bool has_available();
bool has_batch();

// Counters to zero, the default script, the mode back to 0.
void reset();
void set_script(const Script& s);
const Calls& calls();

// Stores any raw value as the mode, bypassing the setter's check (full
// variant; a no-op elsewhere).
void force_mode(int32_t raw);

}  // namespace dunor::test_backend
