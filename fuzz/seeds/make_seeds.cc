// Writes the seed corpora of the fuzz targets: fuzz_make_seeds OUTDIR makes
// OUTDIR/<target>/<name> for every target, a handful of small valid inputs
// each (archives, payloads, mount-table lines, command lines, refresh
// records) laid out as
// the target reads its bytes. The output is the same on every run: random
// contents come from fixed seeds.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/header.h"
#include "bch/code.h"
#include "bch/encoder.h"
#include "bch_cases.h"
#include "entry/entry.h"
#include "entry/lzip.h"
#include "entry_cases.h"
#include "fuzz_support.h"
#include "record.h"

using namespace dunor;
using dunor::fuzz::FuzzOutput;
using dunor::fuzz::write_level;

namespace {

// Set once by main before any generator runs. seed reads it for each file it writes, so a call
// made earlier would build its paths from an empty root.
std::string out_root;

// A seed's bytes that start with a level (read_level).
FuzzOutput level_seed(int level) {
  FuzzOutput out;
  write_level(out, level);
  return out;
}

// An existing directory is accepted, which lets seed call this before each file and lets a second
// run reuse OUTDIR. mkdir makes one level only, so the parent must already exist; any other
// failure ends the program.
void make_dir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(dir.c_str());
    std::exit(1);
  }
}

// Stores one input as out_root/target/name. Names must be unique within a target, because two
// seeds with the same name share one path.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  // Files sit directly in the target's directory because collect in replay_main.cc takes the
  // regular files of a directory and does not descend into subdirectories.
  const std::string dir = out_root + "/" + target;
  make_dir(dir);
  dunor::fuzz::write_file(
      dir + "/" + name,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Uses the raw output of mt19937, one draw per byte with the low eight bits kept. The standard
// fixes that sequence, whereas the library's distributions may differ between implementations, so
// going through one could change the corpus from host to host.
std::string random_bytes(size_t n, uint32_t seed_value) {
  std::mt19937 rng(seed_value);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Repeats a 41-character phrase and cuts it to exactly n bytes: for n = 119, three copies give 123
// characters and the last four are dropped. The repetition makes the text compress well, in
// contrast to random_bytes.
std::string text_bytes(size_t n) {
  static const char words[] = "the archive keeps every entry three ways ";
  std::string s;
  while (s.size() < n) s += words;
  s.resize(n);
  return s;
}

// A view that owns nothing, so the string must outlive it. A temporary passed in, as in
// as_span(random_bytes(...)), lasts until the end of the full expression, which covers the call
// that takes the span.
std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Compresses content into an lzip stream, or ends the program, so a seed is not built from a
// failed compression.
std::string lzip_of(const std::string& content, int level) {
  uint8_t* packed = nullptr;
  uint64_t len = 0;
  if (lzip_compress(reinterpret_cast<const uint8_t*>(content.data()), content.size(), level,
                    &packed, &len) != 0) {
    std::fprintf(stderr, "lzip_compress failed\n");
    std::exit(1);
  }
  // The bytes are copied by length, since compressed data may contain zeros, and the C buffer can
  // then be released with free.
  std::string s(reinterpret_cast<char*>(packed), len);
  std::free(packed);
  return s;
}

// A BCH case as read_bch_case reads it: code, data length, and either a raw
// word or data to encode with the given flips.
void bch_case(FuzzOutput& o, uint16_t id, size_t data_len, const std::vector<uint64_t>* flips,
              int max_extra_flips, uint32_t seed_value,
              size_t max_data = dunor::fuzz::BCH_CASE_MAX_DATA) {
  // The id must name an existing code: the result is used at once for its sizes.
  const BchCode* code = bch_code_by_id(id);
  const size_t k = bch_data_bytes(code);
  // The data length is bounded by the code's capacity or by max_data, whichever is smaller.
  // Callers choose max_data to suit the target; the flip seeds pass 24.
  const size_t max_len = k < max_data ? k : max_data;
  dunor::fuzz::write_bch_code_id(o, id);
  o.range(0, max_len, data_len);
  const uint64_t nbits = 8 * uint64_t{data_len} + code->parity_bits;
  // A null pointer and an empty list differ here. Null writes mode 0 and a random word of data
  // plus parity bytes, which is in general no codeword; an empty list writes mode 1, data to be
  // encoded and left undamaged.
  if (!flips) {
    o.u8(0).bytes(as_span(random_bytes(data_len + bch_parity_bytes(code), seed_value)));
    return;
  }
  // The count is reduced modulo t + max_extra_flips + 1, so the list may hold at most t +
  // max_extra_flips positions; a longer one would give a count that disagrees with the positions
  // after it. For id 11, t = 8 and 3 extra flips give modulus 12, and nine flips are written as 9.
  o.u8(1).u8(static_cast<uint8_t>(flips->size() % (code->t + max_extra_flips + 1)));
  // Positions are taken modulo the word's bits, data and parity together, so one list can serve
  // codes of different lengths.
  for (uint64_t p : *flips) o.range(0, nbits - 1, p % nbits);
  o.bytes(as_span(random_bytes(data_len, seed_value)));
}

void sha256_seeds() {
  seed("sha256", "empty", "");
  seed("sha256", "abc", FuzzOutput().u8(0).text("abc").str());
  // Two cuts, at 3 and 70. The target takes 3 % 120 = 3 bytes, then 70 % 117 = 70, and finishes
  // with the remaining 46. The 119 bytes are also the longest message whose padding still fits in
  // two blocks: 119 + 1 + 8 = 128.
  seed("sha256", "two-blocks-cut", FuzzOutput().u8(2).u16(3).u16(70).text(text_bytes(119)).str());
  // One cut exactly on a block boundary: 64 % 201 = 64. The 200 bytes hold three whole blocks for
  // the compression forms, with 8 bytes left over.
  seed("sha256", "block-random", FuzzOutput().u8(1).u16(64).text(random_bytes(200, 1)).str());
}

void crc_seeds() {
  // The digits 1 to 9 are the customary check message of CRC catalogues. Nine bytes take one
  // eight-byte slicing step and one step of the byte-wise tail.
  seed("crc", "check-value", FuzzOutput().u8(0).text("123456789").str());
  // 300 random bytes are well past the 64 at which crc32_compute may switch to folding.
  seed("crc", "odd-offset", FuzzOutput().u8(5).text(random_bytes(300, 2)).str());
}

void lzip_seeds() {
  seed("lzip_decompress", "text-level1", lzip_of(text_bytes(1000), 1));
  seed("lzip_decompress", "random-level6", lzip_of(random_bytes(300, 3), 6));
  seed("lzip_decompress", "empty-content", lzip_of("", 0));
  // An lzip file may consist of several members one after another; these two decompress to "abb".
  seed("lzip_decompress", "two-members", lzip_of("a", 1) + lzip_of("bb", 1));
  // lzip_roundtrip: level (read_level), second compression (bit 0), damage,
  // its position, content.
  seed("lzip_roundtrip", "text-level0",
       FuzzOutput().u8(0).u8(1).u8(1).u32(7).text(text_bytes(500)).str());
  seed("lzip_roundtrip", "random-level3",
       level_seed(3).u8(1).u8(0).u32(30).text(random_bytes(200, 4)).str());
  seed("lzip_roundtrip", "empty-level4", level_seed(4).u8(0).u8(0x40).u32(0).str());
}

void bch_seeds() {
  // id 2 (m 7, t 2), id 7 (m 9, t 4), id 11 (m 10, t 8), id 22 (m 12, t 32),
  // id 41 (m 16, t 1), id 80 (m 22, t 8).
  const std::vector<uint64_t> none, two = {0, 27}, four = {1, 9, 40, 200},
                                    nine = {3, 5, 7, 11, 13, 17, 19, 23, 29};
  struct Case {
    const char* name;
    uint16_t id;
    size_t len;
    const std::vector<uint64_t>* flips;
  } cases[] = {
      {"id2-abc-two-flips", 2, 3, &two},   {"id7-four-flips", 7, 40, &four},
      {"id11-nine-flips", 11, 100, &nine}, {"id22-clean", 22, 150, &none},
      {"id41-raw", 41, 60, nullptr},       {"id80-two-flips", 80, 20, &two},
      {"id1-empty-data", 1, 0, &none},
  };
  // Each case takes its own random seed from 10 upwards. The extra bytes for bch_arith use s +
  // 100, so they do not repeat the case's data.
  uint32_t s = 10;
  for (const Case& c : cases) {
    FuzzOutput dec;
    dec.u8(1);  // no length skew
    bch_case(dec, c.id, c.len, c.flips, 3, s);
    seed("bch_decode", c.name, dec.str());
    FuzzOutput arith;
    // The same case is written again rather than copied, because bch_arith allows 2 extra flips
    // where bch_decode allows 3, and that bound enters the encoding of the count.
    bch_case(arith, c.id, c.len, c.flips, 2, s);
    arith.bytes(as_span(random_bytes(64 + 96 + 1 + 8, s + 100)));
    seed("bch_arith", c.name, arith.str());
    ++s;
  }
  FuzzOutput skew;
  skew.u8(8);
  bch_case(skew, 7, 10, &none, 3, 99);
  seed("bch_decode", "id7-one-byte-short", skew.str());
}

// A buffer as codec_buffer_fuzz and list_decode_fuzz read it: code, data
// length, then data to encode with flips (positions in the encoded bytes).
void buffer_case(FuzzOutput& o, uint16_t id, uint64_t data_len, uint64_t max_len, int skew,
                 const std::vector<uint64_t>& flips, uint32_t seed_value) {
  dunor::fuzz::write_bch_code_id(o, id);
  o.range(0, max_len, data_len);
  // A negative skew leaves the byte out altogether, for list_decode, whose input has no such
  // field. Zero writes 1 and a positive skew writes 16.
  if (skew >= 0) o.u8(static_cast<uint8_t>(skew == 0 ? 1 : skew > 0 ? 16 : 0));
  const uint64_t full = bch_encoded_size(data_len, bch_code_by_id(id));
  // Unlike in bch_case, the count is written as it is, so the caller must keep the list within
  // what the target accepts and within one byte.
  o.u8(1).u8(static_cast<uint8_t>(flips.size()));
  // Positions run over the bits of the whole encoded buffer, not of one codeword, so a flip can
  // land in any of its words. A list with flips needs an encoded size above zero.
  for (uint64_t p : flips) o.range(0, 8 * full - 1, p % (8 * full));
  o.bytes(as_span(random_bytes(data_len, seed_value)));
}

void codec_seeds() {
  // id 1: k = 15, so 100 bytes are 7 codewords; id 7 (t = 4): 3 codewords.
  seed("codec_buffer", "id1-seven-words-clean", [] {
    FuzzOutput o;
    buffer_case(o, 1, 100, 600, 0, {}, 20);
    return o.str();
  }());
  seed("codec_buffer", "id1-one-flip-per-word", [] {
    FuzzOutput o;
    // Seven positions for seven codewords, about 130 bits apart, so that each word receives one
    // flip.
    buffer_case(o, 1, 100, 600, 0, {3, 130, 260, 400, 530, 660, 790}, 21);
    return o.str();
  }());
  seed("codec_buffer", "id7-flips", [] {
    FuzzOutput o;
    buffer_case(o, 7, 150, 600, 0, {0, 1, 2, 3, 500, 1000}, 22);
    return o.str();
  }());
  seed("codec_buffer", "id3-long-by-one", [] {
    FuzzOutput o;
    buffer_case(o, 3, 61, 600, 1, {}, 23);
    return o.str();
  }());
  seed("codec_buffer", "id2-empty", [] {
    FuzzOutput o;
    buffer_case(o, 2, 0, 600, 0, {5}, 24);
    return o.str();
  }());

  // list decoding: head byte (bit 0 buffer case, bits 1.. slots offered).
  const uint8_t sixteen = static_cast<uint8_t>((18 << 1));
  std::vector<uint64_t> none, two = {0, 27}, three = {4, 10, 20};
  {
    FuzzOutput o;
    // The head byte is 18 << 1 = 36. Bit 0 is clear, which announces a single codeword, so
    // bch_case must follow.
    o.u8(sixteen);
    bch_case(o, 2, 3, &two, 3, 30);
    seed("list_decode", "codeword-id2-two-flips", o.str());
  }
  {
    FuzzOutput o;
    o.u8(sixteen);
    bch_case(o, 5, 20, &two, 3, 31);  // t = 1, two flips
    seed("list_decode", "codeword-id5-beyond-t", o.str());
  }
  {
    FuzzOutput o;
    // Setting bit 0 turns 36 into 37 and announces a buffer; what follows must then come from
    // buffer_case, with skew -1.
    o.u8(static_cast<uint8_t>(sixteen | 1));
    buffer_case(o, 1, 45, 200, -1, {3, 5, 200}, 32);
    seed("list_decode", "buffer-id1-middle-fails", o.str());
  }
  {
    FuzzOutput o;
    o.u8(static_cast<uint8_t>((3 << 1) | 1));
    buffer_case(o, 8, 150, 200, -1, {}, 33);
    seed("list_decode", "buffer-id8-clean", o.str());
  }

  // bit-flip searches: head byte (slots, deadline), case, suspect mode.
  struct Flip {
    const char* name;
    uint16_t id;
    size_t len;
    std::vector<uint64_t> flips;
    uint8_t how;
    uint8_t head;
  } flip_cases[] = {
      {"id1-t-plus-one", 1, 10, {3, 70}, 0, 66},  // 64 slots, no deadline
      {"id2-t-plus-two-locator-suspects", 2, 8, {1, 9, 33, 60}, 1 + 3 * 10, 66},
      {"id5-t-plus-one-given-suspects", 5, 20, {7, 100}, 2, 66},
      {"id7-clean", 7, 24, {}, 0, 66},
      {"id1-deadline-two-readings", 1, 20, {3, 130}, 0, 242},  // 30 slots
      {"id5-deadline-now", 5, 6, {7, 30}, 2, 240},             // 28 slots
  };
  uint32_t s = 40;
  for (const Flip& f : flip_cases) {
    FuzzOutput o;
    o.u8(f.head);
    // The limit of 24 data bytes must hold for each length in the table; id7-clean uses all of it.
    bch_case(o, f.id, f.len, &f.flips, 2, s++, 24);
    o.u8(f.how);
    // The suspect mode is how % 3. The value 1 + 3 * 10 = 31 gives mode 1, which adds no positions
    // here; mode 2 adds a count and two suspects, one a real flip and the other, position 5, an
    // undamaged bit. Such a case needs at least one flip, since flips[0] is read.
    if (f.how % 3 == 2)
      o.u8(2)
          .range(0, 8 * f.len + bch_code_by_id(f.id)->parity_bits + 8, f.flips[0])
          .range(0, 8 * f.len + bch_code_by_id(f.id)->parity_bits + 8, 5);
    o.u8(1).u32(9).u32(17);
    seed("flip", f.name, o.str());
  }
}

// Bytes of an archive header and entries written through the library's own
// writers, so that every seed is a valid archive or a valid part of one.
struct Entry {
  std::string path;
  uint8_t flags;
  uint16_t code_id;
  uint8_t method;
  std::string payload;
};

// Gives the header as entry_header_write lays it out, followed by the payload. The header is well
// formed, but its sizes and checksum are made up, so the payload is not meant to decode to real
// content.
std::string entry_bytes(const Entry& e) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  EntryHeader h;
  // Fields not assigned below stay zero rather than indeterminate, which keeps the output the same
  // on every run.
  std::memset(&h, 0, sizeof h);
  // The header borrows the path from e, which outlives the write; the cast only satisfies the
  // field's type.
  h.path = const_cast<char*>(e.path.c_str());
  h.method = e.method;
  h.flags = e.flags;
  h.bch_code_low = static_cast<uint8_t>(e.code_id & 0xFF);
  h.bch_code_high = static_cast<uint8_t>(e.code_id >> 8);
  // Twice the stored size, so the two fields differ in a non-empty entry: the payload "12345"
  // gives 10 against 5.
  h.content_size = e.payload.size() * 2;
  h.stored_size = e.payload.size();
  h.data_size = e.payload.size();
  h.mode = 0644;
  h.mtime = 1704412800;
  h.crc16 = 0x29B1;
  if (entry_header_write(f, &h) != 0) std::exit(1);
  // The stream must be closed before buf and len are read: open_memstream brings them up to date
  // only on a flush or close. The buffer then belongs to the caller and is released with free.
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s + e.payload;
}

std::string archive_bytes(uint8_t version, const std::vector<Entry>& entries) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (archive_header_write(f, 0x01020304, version) != 16) std::exit(1);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  for (const Entry& e : entries) s += entry_bytes(e);
  // Two zero bytes end the archive. With no entries the result is 16 + 2 = 18 bytes.
  return s + std::string(2, '\0');
}

void archive_seeds() {
  const std::vector<Entry> three = {{"a", 0, 0, 0, ""},
                                    {"docs/notes", 0x04, 26, 6, "12345"},
                                    {std::string(100, 'p'), 0x02, 0, 0, "1234567"}};
  seed("archive_scan", "empty", archive_bytes(5, {}));
  seed("archive_scan", "three-entries", archive_bytes(5, three));
  seed("archive_scan", "trailing-byte", archive_bytes(5, three) + "x");
  seed("archive_scan", "version-4", archive_bytes(4, {}));
  // Cuts off exactly the two-byte end marker, so the data stops right after the last payload.
  seed("archive_scan", "no-end-marker",
       archive_bytes(5, three).substr(0, archive_bytes(5, three).size() - 2));
  // These components contain dots, yet none is "..". The seed parent-path below has a real parent
  // component.
  seed("archive_scan", "dot-names", archive_bytes(5, {{"..a/a..b/./c", 0x06, 82, 9, "xy"}}));
  seed("archive_scan", "not-an-archive", "DUNX\005 rest of the file");

  seed("entry_header", "entry", entry_bytes(three[1]));
  seed("entry_header", "directory-entry", entry_bytes(three[2]));
  seed("entry_header", "end-marker", std::string(2, '\0'));
  seed("entry_header", "archive-header", archive_bytes(5, {}));
  seed("entry_header", "parent-path", entry_bytes({"a/../b", 0, 0, 0, ""}));

  // listing: selector 0 dates, 1 paths, 2 time filters, 3 formats.
  seed("listing", "date", FuzzOutput().u8(0).u8(1).text("2024-02-29").str());
  seed("listing", "date-time", FuzzOutput().u8(0).u8(0).text("2024-01-05T10:20:30").str());
  seed("listing", "bad-date", FuzzOutput().u8(0).u8(0).text("2023-02-29 00:00:00").str());
  seed("listing", "paths",
       FuzzOutput()
           .u8(1)
           .u8(5)
           .sized_bytes("docs/")
           .sized_bytes("")
           .sized_bytes("x")
           .text("docs/a/b")
           .str());
  seed("listing", "time-filter",
       FuzzOutput().u8(2).u64(100).u64(200).u32(1970).u64(150).u8(0).str());
  seed("listing", "formats",
       FuzzOutput().u8(3).u8(1).u32(01777).u64(0).u8(40).u64(uint64_t{1} << 50).u8(0).u8(31).str());
}

void entry_seeds() {
  // entry_roundtrip: level (read_level), options
  // (strength index; >= 224 an explicit code), flips (bit 3: encode twice),
  // content.
  const std::string text = text_bytes(1500), noise = random_bytes(1000, 50);
  // The strength byte is an index, not the strength: the seeds named for strengths 1, 3 and 8
  // write 2, 4 and 6. The next byte, 2 | 8, asks for two flips and a second encoding, so two
  // positions stand before the content.
  seed("entry_roundtrip", "text-level4-strength8",
       level_seed(4).u8(6).u8(2 | 8).u32(17).u32(40000).text(text).str());
  seed("entry_roundtrip", "noise-stored-strength1",
       FuzzOutput().u8(0).u8(2).u8(1).u32(5).text(noise).str());
  seed("entry_roundtrip", "empty-strength1", level_seed(3).u8(2).u8(8).str());
  // The value 224 selects an explicit code, so one more byte comes before the flip count of 3 and
  // its three positions.
  seed("entry_roundtrip", "explicit-code-split",
       FuzzOutput()
           .u8(248)  // level 1
           .u8(224)
           .u8(0)
           .u8(3)
           .u32(0)
           .u32(900)
           .u32(2000)
           .text(text.substr(0, 300))
           .str());
  seed("entry_roundtrip", "unprotected",
       level_seed(2).u8(1).u8(1).u32(77).text(text.substr(0, 200)).str());
  seed("entry_roundtrip", "strength3-refused", level_seed(1).u8(4).u8(0).text("abc").str());

  // entry_decode: flags (bit 0 compressed, 1 protected, 2 fitted, 3 data
  // size from the payload, 7 any code id), code, data size, digest, CRC-16,
  // payload. The payloads are real ones from entry_encode.
  struct Enc {
    const char* name;
    std::string content;
    int level;
    int strength;
  } encs[] = {{"protected-compressed", text.substr(0, 800), 3, 4},
              {"protected-stored", noise.substr(0, 300), 0, 2},
              {"unprotected-compressed", text.substr(0, 600), 1, 0},
              {"empty-protected", "", 0, 1}};
  for (const Enc& e : encs) {
    uint8_t* payload = nullptr;
    uint64_t stored = 0, data_size = 0;
    uint16_t id = 0, crc = 0;
    int32_t prot = 0, used = 0;
    uint8_t sha[32];
    if (entry_encode(reinterpret_cast<const uint8_t*>(e.content.data()), e.content.size(), e.level,
                     EntryEncodeOptions{e.strength, nullptr}, &payload, &stored, &data_size, &id,
                     &prot, &used, sha, &crc) != 0)
      std::exit(1);
    // Bit 0 is set for a compressed payload, and prot, 0 or 1, lands in bit 1. A payload both
    // compressed and protected gives 1 | 2 | 0x80 = 0x83.
    const uint8_t flags = static_cast<uint8_t>((used != 0) | (prot << 1) | 0x80);
    FuzzOutput o;
    o.u8(flags).u16(id).u64(data_size).bytes(std::span<const uint8_t>(sha, 32)).u16(crc);
    o.bytes(std::span<const uint8_t>(payload, stored));
    seed("entry_decode", e.name, o.str());
    FuzzOutput fitted;
    // The same payload again with the fitted and size-from-payload bits, so 0x83 becomes 0x8F. The
    // data size is written as 0 because bit 3 has it taken from the payload. The payload is freed
    // only after this second use.
    fitted.u8(static_cast<uint8_t>(flags | 4 | 8))
        .u16(id)
        .u64(0)
        .bytes(std::span<const uint8_t>(sha, 32))
        .u16(0);
    fitted.bytes(std::span<const uint8_t>(payload, stored));
    seed("entry_decode", std::string(e.name) + "-fitted", fitted.str());
    std::free(payload);
  }
}

void mount_seeds() {
  const std::string table =
      "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
      "/dev/vda / ext4 rw,relatime 0 0\n"
      "dunor_mount /mnt/fz fuse.dunor_mount rw,nosuid,nodev,user_id=0 0 0\n"
      "dunor_mount /mnt/fz/sub fuse.dunor_mount rw 0 0\n"
      "other /mnt/fz\\040space fuse.sshfs rw 0 0\n";
  seed("mount_table", "inside", FuzzOutput().sized_bytes("/mnt/fz/dir/file").text(table).str());
  seed("mount_table", "mount-point", FuzzOutput().sized_bytes("/mnt/fz").text(table).str());
  // This path lies under two mounts of the table, /mnt/fz and /mnt/fz/sub.
  seed("mount_table", "nested", FuzzOutput().sized_bytes("/mnt/fz/sub/x").text(table).str());
  // Mount tables write special characters as a backslash and three octal digits. Here \057 is a
  // slash and \137 an underscore, so the first line reads as /mnt/fz with type fuse.dunor_mount.
  // The second line has too few fields, and the last ends in an escape of two digits only.
  seed(
      "mount_table", "escaped",
      FuzzOutput()
          .sized_bytes("/mnt/fz/a b")
          .text(
              "x /mnt\\057fz fuse.dunor\\137mount rw 0 0\nshort line\nx \\134 fuse.dunor_mount\\12")
          .str());
  // The path shares the characters /mnt/fz with the mount point but is not below it, as the next
  // character is x and not a slash. The table's only line also ends without a newline.
  seed("mount_table", "no-newline",
       FuzzOutput().sized_bytes("/mnt/fzx/file").text("a /mnt/fz fuse.dunor_mount ro").str());

  // Arguments are separated by zero bytes, as in /proc/PID/cmdline. After -cache the zero is
  // spelled \000 because an octal escape takes up to three digits: \064 would be the single
  // character 4 instead of a zero and the text 64.
  const char cmd[] =
      "/usr/bin/dunor_mount\0-o\0allow_other\0poly=0x1d\0-cache\00064\0arch.dunor\0/mnt/a\0";
  // The explicit length keeps the embedded zeros, where a plain conversion would stop at the
  // first. Subtracting one drops only the terminator the compiler adds, not the zero that ends the
  // last argument.
  const std::string cmdline(cmd, sizeof cmd - 1);
  seed("daemon_cmdline", "relative-archive",
       FuzzOutput().u8(1).sized_bytes("/home/u").text(cmdline).str());
  seed("daemon_cmdline", "no-cwd", FuzzOutput().u8(0).sized_bytes("").text(cmdline).str());
  // The final -o has no value after it, and only.dunor is the one positional argument.
  const char one[] = "dunor_mount\0-e\0x\0only.dunor\0-o\0";
  seed("daemon_cmdline", "one-positional",
       FuzzOutput().u8(1).sized_bytes("/").text(std::string(one, sizeof one - 1)).str());
  // Longer than the read limit: the last word is cut at 65535 bytes.
  const char lead[] = "dunor_mount\0a.dunor\0";
  // The two leading words take 20 bytes with their zeros, so 65515 of the 65600 letters fit below
  // the limit and the last word has no closing zero.
  seed("daemon_cmdline", "cut-at-limit",
       FuzzOutput()
           .u8(0)
           .sized_bytes("")
           .text(std::string(lead, sizeof lead - 1) + std::string(65600, 'm'))
           .str());
  // The program name is one letter longer than dunor_mount, so a match on the prefix alone would
  // accept it.
  const char other[] = "/bin/dunor_mountx\0a\0b\0";
  seed("daemon_cmdline", "other-program",
       FuzzOutput().u8(0).sized_bytes("").text(std::string(other, sizeof other - 1)).str());
}

// A record as record_seeds encodes it: the digest of "abc", a size, times,
// and windows of 2^`log2` bytes (0: the whole digest only) with a digest
// for each when the file has several.
RefreshRecord seed_record(int64_t size, int64_t mtime, int32_t nsec, int64_t refreshed,
                          unsigned log2) {
  RefreshRecord r{};
  std::memcpy(r.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              SHA256_HEX_SIZE);
  r.size = size;
  r.mtime_sec = mtime;
  r.mtime_nsec = nsec;
  r.refreshed = refreshed;
  // Without windows the record keeps window_bytes at 0 and an empty list, as value-initialised
  // above.
  if (log2 == 0) return r;
  r.window_bytes = uint64_t{1} << log2;
  const uint64_t n = record_window_count(static_cast<uint64_t>(size), r.window_bytes);
  // A file of one window gets no window digests. For 300 bytes in windows of 128 the count is 3,
  // and the digests are filled with bytes 0, 1 and 2 so that they can be told apart.
  for (uint64_t i = 0; n > 1 && i < n; ++i) {
    WindowDigest w;
    w.fill(static_cast<uint8_t>(i));
    r.windows.push_back(w);
  }
  return r;
}

// A refusal by record_encode ends the run, so a record outside the encoder's limits shows up when
// the seeds are made.
void record_seed(const std::string& name, const RefreshRecord& r) {
  std::vector<uint8_t> value;
  if (record_encode(r, value) != 0) {
    std::fprintf(stderr, "record_encode refused the seed %s\n", name.c_str());
    std::exit(1);
  }
  seed("record_decode", name, std::string(value.begin(), value.end()));
}

void record_seeds() {
  constexpr int64_t T = 1798213781, MAX = INT64_MAX, MIN = INT64_MIN;
  record_seed("small", seed_record(3, T, 7, T, 0));
  // Together with one-window this covers a window size set on a file too small to need several, so
  // no digest list follows.
  record_seed("empty-file", seed_record(0, 0, 0, 0, 25));
  record_seed("one-window", seed_record(4096, T, 999999999, T, 25));
  record_seed("three-windows", seed_record(300, -65, 7, T, 7));
  record_seed("windows-of-two-bytes", seed_record(5, -1, 3, 0, 1));
  record_seed("longest-numbers", seed_record(MAX, MIN, 999999999, MAX, 0));
  // One byte more than 2^40, so the file just spills into a second window.
  record_seed("windows-of-2-40", seed_record((int64_t{1} << 40) + 1, 0, 0, MIN, 40));
  // 94 windows of 32 MiB: the most that RECORD_BINARY_WINDOWS_MAX holds;
  // 95 are a record to the decoder, too long for the attribute reader.
  record_seed("most-windows", seed_record(int64_t{94} << 25, T, 7, T, 25));
  record_seed("a-window-more", seed_record(int64_t{95} << 25, T, 7, T, 25));
  char text[RECORD_VALUE_SIZE];
  const int n = record_format(seed_record(3, T, 7, T, 0), text);
  // Goes to seed directly, since record_seed would write the form made by record_encode rather
  // than this text.
  seed("record_decode", "text-version-1", std::string(text, static_cast<size_t>(n)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 1;
  }
  out_root = argv[1];
  // The root must exist before the first seed, because make_dir does not create missing parents.
  // The groups after it do not depend on each other's order. Nothing here removes old files, so a
  // seed that is renamed leaves its former file in OUTDIR.
  make_dir(out_root);
  sha256_seeds();
  crc_seeds();
  lzip_seeds();
  bch_seeds();
  codec_seeds();
  archive_seeds();
  entry_seeds();
  mount_seeds();
  record_seeds();
  return 0;
}
