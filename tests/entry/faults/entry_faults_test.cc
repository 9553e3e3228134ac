// The pipeline when lzlib, memory or the codec's back end fail under it.
//
// lzlib's streaming calls and malloc are wrapped by the linker; a plan names
// which call fails, from which call on, and what it answers. Every failure
// must come back as -1 with nothing handed out (the sanitizer build checks
// that nothing leaks), and the failures the archive format says end the
// process do so with status 2 and the out-of-memory line.
#include <gtest/gtest.h>

#include <cstdint>

// lzlib.h uses uint8_t without including <stdint.h> itself.
#include <lzlib.h>

#include <cstdio>
#include <cstdlib>

#include <functional>
#include <vector>

#include "archive/checksum.h"
#include "bch/backend.h"
#include "bch/code.h"
#include "entry/entry.h"
#include "entry/entry_helpers.h"
#include "entry/lzip.h"
#include "entry/pipeline_helpers.h"
#include "test_backend.h"
#include "reference/reference.h"

namespace {

enum class Fn {
  c_open,
  c_write_size,
  c_write,
  c_read,
  c_finish,
  c_finished,
  d_open,
  d_write_size,
  d_write,
  d_read,
  d_finish,
  d_finished,
  d_errno,
  malloc_of_size,
};

struct Fault {
  Fn fn;
  int at;       // the first call (counted from 0) that fails
  long value;   // what it answers; for malloc_of_size, the size refused
  bool sticky;  // every later call fails too
  int calls = 0;
};

std::vector<Fault> plan;
bool armed = false;

// Whether this call of fn fails, and the answer if so.
bool fails(Fn fn, long* value, size_t malloc_size = 0) {
  if (!armed) return false;
  for (Fault& f : plan) {
    if (f.fn != fn) continue;
    if (fn == Fn::malloc_of_size && malloc_size != static_cast<size_t>(f.value)) continue;
    int n = f.calls++;
    if (n == f.at || (f.sticky && n > f.at)) {
      if (value) *value = f.value;
      return true;
    }
  }
  return false;
}

struct Armed {
  explicit Armed(std::vector<Fault> faults) {
    plan = std::move(faults);
    armed = true;
  }
  ~Armed() {
    armed = false;
    plan.clear();
  }
  // Whether every planned fault was reached.
  static bool all_hit() {
    for (const Fault& f : plan)
      if (f.calls <= f.at) return false;
    return true;
  }
};

}  // namespace

extern "C" {
void* __real_malloc(size_t size);
void* __wrap_malloc(size_t size);
void* __wrap_malloc(size_t size) {
  return fails(Fn::malloc_of_size, nullptr, size) ? nullptr : __real_malloc(size);
}

LZ_Encoder* __real_LZ_compress_open(int, int, unsigned long long);
int __real_LZ_compress_write_size(LZ_Encoder*);
int __real_LZ_compress_write(LZ_Encoder*, const uint8_t*, int);
int __real_LZ_compress_read(LZ_Encoder*, uint8_t*, int);
int __real_LZ_compress_finish(LZ_Encoder*);
int __real_LZ_compress_finished(LZ_Encoder*);
LZ_Decoder* __real_LZ_decompress_open();
int __real_LZ_decompress_write_size(LZ_Decoder*);
int __real_LZ_decompress_write(LZ_Decoder*, const uint8_t*, int);
int __real_LZ_decompress_read(LZ_Decoder*, uint8_t*, int);
int __real_LZ_decompress_finish(LZ_Decoder*);
int __real_LZ_decompress_finished(LZ_Decoder*);
LZ_Errno __real_LZ_decompress_errno(LZ_Decoder*);
// The wrappers the linker puts in place of the real calls.
void* __wrap_malloc(size_t size);
LZ_Encoder* __wrap_LZ_compress_open(int, int, unsigned long long);
LZ_Decoder* __wrap_LZ_decompress_open();
LZ_Errno __wrap_LZ_decompress_errno(LZ_Decoder*);

#define DUNOR_WRAP_INT(fn_tag, name, params, args)                       \
  int __wrap_##name params;                                              \
  int __wrap_##name params {                                             \
    long v = 0;                                                          \
    return fails(fn_tag, &v) ? static_cast<int>(v) : __real_##name args; \
  }

LZ_Encoder* __wrap_LZ_compress_open(int d, int m, unsigned long long s) {
  return fails(Fn::c_open, nullptr) ? nullptr : __real_LZ_compress_open(d, m, s);
}
DUNOR_WRAP_INT(Fn::c_write_size, LZ_compress_write_size, (LZ_Encoder * e), (e))
DUNOR_WRAP_INT(Fn::c_write, LZ_compress_write, (LZ_Encoder * e, const uint8_t* p, int n), (e, p, n))
DUNOR_WRAP_INT(Fn::c_read, LZ_compress_read, (LZ_Encoder * e, uint8_t* p, int n), (e, p, n))
DUNOR_WRAP_INT(Fn::c_finish, LZ_compress_finish, (LZ_Encoder * e), (e))
DUNOR_WRAP_INT(Fn::c_finished, LZ_compress_finished, (LZ_Encoder * e), (e))
LZ_Decoder* __wrap_LZ_decompress_open() {
  return fails(Fn::d_open, nullptr) ? nullptr : __real_LZ_decompress_open();
}
DUNOR_WRAP_INT(Fn::d_write_size, LZ_decompress_write_size, (LZ_Decoder * d), (d))
DUNOR_WRAP_INT(Fn::d_write, LZ_decompress_write, (LZ_Decoder * d, const uint8_t* p, int n),
               (d, p, n))
DUNOR_WRAP_INT(Fn::d_read, LZ_decompress_read, (LZ_Decoder * d, uint8_t* p, int n), (d, p, n))
DUNOR_WRAP_INT(Fn::d_finish, LZ_decompress_finish, (LZ_Decoder * d), (d))
DUNOR_WRAP_INT(Fn::d_finished, LZ_decompress_finished, (LZ_Decoder * d), (d))
LZ_Errno __wrap_LZ_decompress_errno(LZ_Decoder* d) {
  long v = 0;
  return fails(Fn::d_errno, &v) ? static_cast<LZ_Errno>(v) : __real_LZ_decompress_errno(d);
}
}  // extern "C"

namespace dunor {
namespace {

using testing_entry::Bytes;
using testing_entry::Owned;

struct Case {
  const char* name;
  std::vector<Fault> faults;
  bool empty_input = false;
};

// Runs op (an lzip call with its two outputs) under the case's faults, and
// checks that the fault was reached and that nothing was handed out.
void expect_refused(const Case& c, const std::function<int(uint8_t**, uint64_t*)>& op) {
  Owned out;
  uint64_t len = 77;
  int rc;
  bool hit;
  {
    Armed a(c.faults);
    rc = op(out.out(), &len);
    hit = Armed::all_hit();
  }
  EXPECT_TRUE(hit) << c.name << ": the fault was never reached";
  EXPECT_EQ(rc, -1) << c.name;
  EXPECT_EQ(out.p, nullptr) << c.name;
  EXPECT_EQ(len, 0u) << c.name;
}

TEST(EntryFaults, EveryLzlibFailureWhileCompressingGivesMinusOne) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryFaults.Compress"));
  // Level 0's encoder takes about 1 MiB per write: three of them give
  // several write/read rounds, so faults land mid-stream with part of the
  // output already collected.
  const Bytes content = testing_entry::random_bytes(rng, 3000000);
  const Case cases[] = {
      {"no encoder", {{Fn::c_open, 0, 0, false}}},
      {"first write fails", {{Fn::c_write, 0, -1, false}}},
      {"a later write fails", {{Fn::c_write, 2, -1, false}}},
      {"a read fails mid-stream", {{Fn::c_read, 6, -1, false}}},
      {"takes nothing and gives nothing",
       {{Fn::c_write_size, 1, 0, true}, {Fn::c_read, 4, 0, true}}},
      {"finish fails", {{Fn::c_finish, 0, -1, false}}},
      {"a read after finish fails", {{Fn::c_read, 0, -1, false}}, true},
      {"never finishes", {{Fn::c_finished, 0, 0, true}}, true},
      {"never finishes, long input", {{Fn::c_finished, 0, 0, true}}},
  };
  for (const Case& c : cases) {
    const Bytes& in = c.empty_input ? Bytes() : content;
    expect_refused(c, [&](uint8_t** out, uint64_t* len) {
      return lzip_compress(in.data(), in.size(), 0, out, len);
    });
  }
  // Unarmed, the same calls succeed.
  Owned out;
  uint64_t len = 0;
  EXPECT_EQ(lzip_compress(content.data(), content.size(), 0, out.out(), &len), 0);
}

TEST(EntryFaults, EveryLzlibFailureWhileDecompressingGivesMinusOne) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryFaults.Decompress"));
  const Bytes text = testing_entry::text_bytes(rng, 600000);
  Owned z;
  uint64_t zlen = 0;
  ASSERT_EQ(lzip_compress(text.data(), text.size(), 6, z.out(), &zlen), 0);
  const Bytes packed = z.bytes(zlen);
  const Case cases[] = {
      {"no decoder", {{Fn::d_open, 0, 0, false}}},
      {"first write fails", {{Fn::d_write, 0, -1, false}}},
      {"a read fails mid-stream", {{Fn::d_read, 3, -1, false}}},
      {"takes nothing and gives nothing",
       {{Fn::d_write_size, 1, 0, true}, {Fn::d_read, 2, 0, true}}},
      {"finish fails", {{Fn::d_finish, 0, -1, false}}},
      {"never finishes", {{Fn::d_finished, 0, 0, true}}},
      {"ends with an error", {{Fn::d_errno, 1, LZ_data_error, false}}},
      {"opens with an error", {{Fn::d_errno, 0, LZ_mem_error, false}}},
  };
  for (const Case& c : cases) {
    expect_refused(c, [&](uint8_t** out, uint64_t* len) {
      return lzip_decompress(packed.data(), packed.size(), out, len);
    });
  }
  Owned out;
  uint64_t len = 0;
  ASSERT_EQ(lzip_decompress(packed.data(), packed.size(), out.out(), &len), 0);
  EXPECT_EQ(out.bytes(len), text);
}

TEST(EntryFaults, LzlibFailuresFailTheEntryQuietly) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryFaults.Entry"));
  const Bytes text = testing_entry::text_bytes(rng, 50000);
  {
    Armed a({{Fn::c_read, 1, -1, false}});
    testing_entry::Encoded e = testing_entry::encode(text, 6, EntryEncodeOptions{8, nullptr});
    EXPECT_EQ(e.rc, -1);
    EXPECT_TRUE(e.null_payload);
    EXPECT_EQ(e.code_id, 0);
    EXPECT_EQ(e.is_protected, 0);
  }
  for (int strength : {0, 8}) {
    testing_entry::Encoded e =
        testing_entry::encode(text, 6, EntryEncodeOptions{strength, nullptr});
    ASSERT_EQ(e.rc, 0);
    ASSERT_EQ(e.level_used, 6);
    testing_entry::Decoded d;
    {
      // Fails every decompression, the candidates' included.
      Armed a({{Fn::d_read, 1, -1, true}});
      d = testing_entry::decode(e);
    }
    EXPECT_EQ(d.rc, -1) << "strength " << strength;
    EXPECT_TRUE(d.null_content);
    EXPECT_EQ(d.err, "");  // the CRC-16 matched: nothing to report
  }
}

// A protected entry whose stored CRC-16 is wrong reaches the candidate
// list; with no memory for the candidate area it fails without the report
// it gives otherwise.
TEST(EntryFaults, NoMemoryForTheCandidateAreaFailsWithoutAMessage) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryFaults.CandidateArea"));
  const Bytes content = testing_entry::random_bytes(rng, 300);
  testing_entry::Encoded e =
      testing_entry::encode(content, 0, EntryEncodeOptions{0, bch_code_by_id(11)});
  ASSERT_EQ(e.rc, 0);
  const uint16_t real_crc = e.crc;
  e.crc ^= 0x5a5a;

  testing_entry::Decoded d = testing_entry::decode(e);
  EXPECT_EQ(d.rc, -1);
  char want[120];
  snprintf(want, sizeof want,
           "dunor: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n", e.crc,
           real_crc);
  EXPECT_EQ(d.err, want);

  bool hit;
  {
    Armed a({{Fn::malloc_of_size, 0, static_cast<long>(ENTRY_DECODE_MAX_CANDIDATES * 300), false}});
    d = testing_entry::decode(e);
    hit = Armed::all_hit();
  }
  EXPECT_TRUE(hit);
  EXPECT_EQ(d.rc, -1);
  EXPECT_TRUE(d.null_content);
  EXPECT_EQ(d.err, "");
}

// Memory the format says may not fail: its exhaustion ends the process
// with status 2 and the out-of-memory line.
TEST(EntryFaultsDeathTest, ExhaustionOfMemoryThatMayNotFailEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::mt19937_64 rng(testing_entry::test_seed("EntryFaults.OutOfMemory"));
  const Bytes content = testing_entry::random_bytes(rng, 1000);
  testing_entry::Encoded e = testing_entry::encode(content, 0, EntryEncodeOptions{8, nullptr});
  ASSERT_EQ(e.rc, 0);
  ASSERT_EQ(e.stored_size, 1013u);
  const struct {
    const char* name;
    long size;
    bool encode;
  } cases[] = {
      {"the data copy", 1000, true},
      {"the protected buffer", 1013, true},
      {"the decoded data", 1000, false},
  };
  for (const auto& c : cases) {
    // Called directly, not through the test helpers, which would capture
    // the line.
    auto run = [&] {
      Armed a({{Fn::malloc_of_size, 0, c.size, false}});
      uint8_t* out = nullptr;
      uint64_t stored = 0, size = 0;
      uint16_t id = 0, crc = 0;
      int32_t prot = 0, level = 0, corrected = 0;
      uint8_t sha[32];
      if (c.encode)
        entry_encode(content.data(), content.size(), 0, EntryEncodeOptions{8, nullptr}, &out,
                     &stored, &size, &id, &prot, &level, sha, &crc);
      else
        entry_decode(e.payload.data(), e.stored_size, 0, 1, e.code_id, e.sha, e.data_size, &out,
                     &size, &corrected, e.crc);
      exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(2), "^dunor: out of memory\n$") << c.name;
  }
}

// The codec's accelerator back end reports an encoded size other than the
// framing: the entry is refused rather than written misframed.
TEST(EntryFaults, BackEndReportingAnotherSizeFailsTheEntry) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryFaults.BackEnd"));
  const Bytes content = testing_entry::random_bytes(rng, 1000);
  ASSERT_EQ(bch_set_backend_mode(static_cast<uint32_t>(BCH_MODE_BACKEND)), 0);
  const struct {
    uint64_t answer;
    int rc;
  } cases[] = {{1012, -1}, {1014, -1}, {1013, 0}};
  for (const auto& c : cases) {
    test_backend::reset();
    ASSERT_EQ(bch_set_backend_mode(static_cast<uint32_t>(BCH_MODE_BACKEND)), 0);
    test_backend::Script s;
    s.encode_answer = c.answer;
    test_backend::set_script(s);
    testing_entry::Encoded e = testing_entry::encode(content, 0, EntryEncodeOptions{8, nullptr});
    EXPECT_EQ(test_backend::calls().encode, 1) << "answer " << c.answer;
    EXPECT_EQ(e.rc, c.rc) << "answer " << c.answer;
    EXPECT_EQ(e.null_payload, c.rc != 0) << "answer " << c.answer;
    if (c.rc == 0) {
      EXPECT_EQ(e.payload, Bytes(1013, test_backend::DONE_BYTE));
    }
  }
  test_backend::reset();
}

// A back end that claims a decoding done but delivers wrong data: the
// CRC-16 rejects it, the candidate list (on the processor) finds the clean
// codewords have nothing to offer, and the report names the back end's CRC.
TEST(EntryFaults, BackEndDecodingWronglyIsCaughtByTheCrc) {
  std::mt19937_64 rng(testing_entry::test_seed("EntryFaults.BackEndDecode"));
  const Bytes content = testing_entry::random_bytes(rng, 1000);
  testing_entry::Encoded e = testing_entry::encode(content, 0, EntryEncodeOptions{8, nullptr});
  ASSERT_EQ(e.rc, 0);
  test_backend::reset();
  ASSERT_EQ(bch_set_backend_mode(static_cast<uint32_t>(BCH_MODE_BACKEND)), 0);
  test_backend::Script s;
  s.decode_answer = 0;
  test_backend::set_script(s);
  testing_entry::Decoded d = testing_entry::decode(e);
  EXPECT_EQ(test_backend::calls().decode, 1);
  test_backend::reset();
  const Bytes marker(1000, test_backend::DONE_BYTE);
  char want[120];
  snprintf(want, sizeof want,
           "dunor: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n", e.crc,
           crc16_compute_bytewise(marker.data(), marker.size()));
  EXPECT_EQ(d.rc, -1);
  EXPECT_TRUE(d.null_content);
  EXPECT_EQ(d.corrected, test_backend::DONE_CORRECTED);
  EXPECT_EQ(d.err, want);
}

}  // namespace
}  // namespace dunor
