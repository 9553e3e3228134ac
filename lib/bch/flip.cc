// Bit-flip decoding: syndromes, the single attempt and the two searches.
//
// A search computes the received word's syndromes once. A guess of position
// p (degree e = N - 1 - p) changes S_j by alpha^(j*e); the sweeps visit p =
// 0, 1, 2, ... and keep that contribution as a running vector, multiplied by
// alpha^(-j) per step, so a guess costs 2t XORs and one attempt.
//
// The attempt runs Berlekamp-Massey on the adjusted syndromes. A locator of
// degree L <= t is worth a Chien search only if it has L distinct roots in
// GF(2^m), that is if it divides x^(2^m) - x, which is the product of all
// (x - a) over the field. x^(2^m) mod Lambda comes from m squarings of x,
// each reduced modulo the monic Lambda; squaring in characteristic 2 only
// squares the coefficients and doubles their degrees.
#include "bch/flip.h"
#include "bch/flip_internal.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bch/core_internal.h"
#include "bch/decoder.h"
#include "bch/locator.h"
#include "support/guard.h"

namespace dunor {
namespace {

uint32_t parity_bytes_of(int parity_bits) { return (static_cast<uint32_t>(parity_bits) + 7) / 8; }

using detail::bch_flip_bit;
using detail::CompactField;
using detail::WideTables;
using detail::tables_of;

// alpha^(j * e) for j = 1 to count: what flipping a bit of degree e adds to
// S_1 .. S_count.
void contribution(uint64_t e, int count, const GaloisField* f, uint32_t* out) {
  const uint64_t n = f->n;
  const uint64_t step = e % n;
  uint64_t power = 0;
  for (int j = 0; j < count; ++j) {
    power += step;
    if (power >= n) power -= n;
    out[j] = f->exp[power];
  }
}

}  // namespace

namespace {

// The first 2t syndromes of a word whose length matches, through the core's
// one path (bch_word_syndromes): 0 with them written, 1 for a codeword, -1
// when memory runs out.
int first_syndromes(const uint8_t* codeword, size_t data_len, const BchCode* code, int t,
                    uint32_t* syndromes) {
  const detail::BchSharedField* field = nullptr;
  uint32_t all[2 * BCH_MAX_LOCATOR_DEGREE];
  const int s = detail::bch_word_syndromes(codeword, data_len, code, &field, all);
  if (s <= 0) return s < 0 ? -1 : 1;
  std::copy(all, all + 2 * t, syndromes);
  return 0;
}

}  // namespace

int bch_syndromes(const uint8_t* codeword, size_t codeword_len, size_t data_len, int m, int t,
                  int parity_bits, const BchEncoder* encoder, const GaloisField* field,
                  uint32_t* syndromes) {
  if (!codeword || !encoder || !encoder->code || !field || !syndromes) return -1;
  if (parity_bits != encoder->parity_bits || field->m != m || encoder->code->m != m || t < 0 ||
      t > encoder->code->t)
    return -1;
  if (codeword_len != data_len + parity_bytes_of(parity_bits)) return -1;
  return first_syndromes(codeword, data_len, encoder->code, t, syndromes);
}

int bch_codeword_syndromes(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                           const BchCode* code, uint32_t* syndromes) {
  if (!code || !syndromes || !codeword) return -1;
  if (codeword_len != data_len + bch_parity_bytes(code)) return -1;
  return first_syndromes(codeword, data_len, code, code->t, syndromes);
}

int bch_flip_decode_setup(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                          const BchCode* code, const BchEncoder** encoder_out,
                          const GaloisField** field_out, uint32_t** syndromes_out) {
  if (encoder_out) *encoder_out = nullptr;
  if (field_out) *field_out = nullptr;
  if (syndromes_out) *syndromes_out = nullptr;
  if (!codeword || !code || !encoder_out || !field_out || !syndromes_out) return -1;
  if (codeword_len != data_len + bch_parity_bytes(code)) return -1;

  MallocPtr<uint8_t> scratch(malloc(data_len ? data_len : 1));
  if (!scratch) return -1;
  if (bch_decode(codeword, codeword_len, data_len, code, scratch.get(), nullptr) == 0) return 1;

  const detail::BchSharedEncoder* encoder = detail::bch_shared_encoder(code);
  if (!encoder) return -1;
  const GaloisField* field = gf_get_field(code->m);
  if (!field) return -1;
  MallocPtr<uint32_t> syndromes(malloc(2 * code->t * sizeof(uint32_t)));
  if (!syndromes) return -1;
  if (first_syndromes(codeword, data_len, code, code->t, syndromes.get()) != 0) return 1;
  *encoder_out = encoder->bytes;
  *field_out = field;
  *syndromes_out = syndromes.release();
  return 0;
}

namespace detail {

bool bch_flip_attempt_arguments_sound(const uint32_t* syndromes, const uint8_t* codeword,
                                      size_t codeword_len, size_t data_len, int m, int t,
                                      int parity_bits, const uint64_t* flips, int flip_count,
                                      const GaloisField* field, const BchEncoder* encoder,
                                      const uint8_t* out) {
  if (!syndromes || !codeword || !flips || !field || !encoder || !out) return false;
  if (flip_count < 1 || flip_count > 2 || t < 0 || t > BCH_MAX_LOCATOR_DEGREE) return false;
  if (field->m != m || encoder->parity_bits != parity_bits) return false;
  if (codeword_len != data_len + parity_bytes_of(parity_bits)) return false;
  const uint64_t nbits = 8 * static_cast<uint64_t>(data_len) + static_cast<uint64_t>(parity_bits);
  for (int i = 0; i < flip_count; ++i)
    if (flips[i] >= nbits) return false;
  return true;
}

}  // namespace detail

namespace {

// The last step of an attempt: flips the guess and the L roots in a copy of
// the word and keeps the copy's data in out when the copy is a codeword, by
// the residue through the code's shared parity register (returns 1,
// counting it in stats), else returns 0.
int verify_guess(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                 const uint64_t* flips, int flip_count, const uint64_t* roots, int L,
                 const BchEncoder* encoder, uint8_t* out, FlipDecodeStats* stats) {
  const detail::BchSharedEncoder* shared = detail::bch_shared_encoder(encoder->code);
  MallocPtr<uint8_t> trial(malloc(codeword_len));
  if (!trial || !shared) return 0;
  memcpy(trial.get(), codeword, codeword_len);
  for (int i = 0; i < flip_count; ++i) bch_flip_bit(trial.get(), flips[i]);
  for (int i = 0; i < L; ++i) bch_flip_bit(trial.get(), roots[i]);
  uint8_t residue[detail::BCH_MAX_PARITY_BYTES];
  if (detail::bch_residue(shared, trial.get(), data_len, trial.get() + data_len, residue)) return 0;
  stats->verified++;
  memcpy(out, trial.get(), data_len);
  return 1;
}

// splits_into_distinct_roots with the products done on logarithms; lam is
// monic of degree L >= 2. A square has terms of even degree only, so of the
// degrees L to 2L - 2 that need reducing only the even ones occur, and each
// is reduced in one step with x^d mod lam, computed once per locator
// (instead of the top-down reduction, which also visits the odd degrees it
// fills in itself).
template <typename F>
bool splits_fast(const uint32_t* lam, int L, int m, const F* field) {
  const auto f = tables_of(field);
  const uint32_t n = f.n;
  auto add_log = [n](uint32_t a, uint32_t b) {
    const uint32_t e = a + b;
    return std::min(e, e - n);  // branch-free, see WideTables
  };
  // For each i with L <= 2i <= 2L - 2: the nonzero coefficients of x^(2i) mod
  // lam, as degree and logarithm.
  constexpr int HALF_DEGREE = BCH_MAX_LOCATOR_DEGREE / 2;
  uint8_t fold_degree[HALF_DEGREE][BCH_MAX_LOCATOR_DEGREE];
  uint32_t fold_log[HALF_DEGREE][BCH_MAX_LOCATOR_DEGREE];
  int fold_terms[HALF_DEGREE];
  const int first_high = (L + 1) / 2;
  uint32_t power[BCH_MAX_LOCATOR_DEGREE];  // x^d mod lam, d from L up
  for (int j = 0; j < BCH_MAX_LOCATOR_DEGREE; ++j)  // x^L = lam_0 + ... + lam_(L-1) x^(L-1)
    power[j] = j < L ? lam[j] : 0;
  for (int d = L; d <= 2 * L - 2; ++d) {
    if (d > L) {
      const uint32_t top = power[L - 1];
      for (int j = L - 1; j > 0; --j) power[j] = power[j - 1];
      power[0] = 0;
      if (top != 0) {
        const uint32_t lt = f.log[top];
        for (int j = 0; j < L; ++j)
          if (lam[j] != 0) power[j] ^= f.at(lt + f.log[lam[j]]);
      }
    }
    if (d % 2 != 0) continue;
    const int h = d / 2 - first_high;
    int terms = 0;
    for (int j = 0; j < L; ++j)
      if (power[j] != 0) {
        fold_degree[h][terms] = static_cast<uint8_t>(j);
        fold_log[h][terms++] = f.log[power[j]];
      }
    fold_terms[h] = terms;
  }

  // Two buffers swapped per squaring, cleared whole: fixed sizes keep the
  // compiler from calling memset and memmove for these few words.
  uint32_t buffers[2][BCH_MAX_LOCATOR_DEGREE] = {};
  uint32_t* r = buffers[0];
  uint32_t* s = buffers[1];
  r[1] = 1;
  for (int step = 0; step < m; ++step) {
    for (int i = 0; i < BCH_MAX_LOCATOR_DEGREE; ++i) s[i] = 0;
    for (int i = 0; i < L; ++i) {
      if (r[i] == 0) continue;
      const uint32_t sq = add_log(f.log[r[i]], f.log[r[i]]);  // log of r_i^2
      if (i < first_high) {
        s[2 * i] ^= f.exp[sq];
        continue;
      }
      const int h = i - first_high;
      for (int k = 0; k < fold_terms[h]; ++k)
        s[fold_degree[h][k]] ^= f.at(sq + fold_log[h][k]);
    }
    std::swap(r, s);
  }
  if (r[1] != 1) return false;
  for (int i = 0; i < L; ++i)
    if (i != 1 && r[i] != 0) return false;
  return true;
}

}  // namespace

namespace {

// The attempt after its argument checks; binary as for
// bch_locator_from_syndromes.
// field holds the tables of degree m: the GaloisField or a CompactField.
template <typename F>
int attempt_checked(const uint32_t* syndromes, bool binary, const uint8_t* codeword,
                    size_t codeword_len, size_t data_len, int m, int t, int parity_bits,
                    const uint64_t* flips, int flip_count, const F* field,
                    const BchEncoder* encoder, uint8_t* out, FlipDecodeStats* stats) {
  const uint64_t nbits = 8 * static_cast<uint64_t>(data_len) + static_cast<uint64_t>(parity_bits);
  const uint32_t n = field->n;

  // Cleared although lam_0 .. lam_L are always written when L <= t: the
  // compiler cannot tell, and warns.
  uint32_t lam[BCH_MAX_LOCATOR_DEGREE + 1] = {};
  const int L = detail::bch_locator_from_syndromes(syndromes, t, t, binary, tables_of(field), lam);
  stats->attempts++;
  if (L > t) return 0;
  if (L >= 2 && lam[L] == 0) return 0;
  if (lam[L] != 0 && lam[L] != 1) {
    const auto tb = tables_of(field);
    const uint32_t inverse = tb.at(n - tb.log[lam[L]]);
    for (int i = 0; i <= L; ++i) lam[i] = tb.mul(lam[i], inverse);
  }
  if (L >= 2 && !splits_fast(lam, L, m, field)) return 0;
  stats->locators_accepted++;

  uint64_t roots[BCH_MAX_LOCATOR_DEGREE];
  if (L == 1 && nbits <= n) {
    // lam = lam_0 + x vanishes at lam_0 alone: alpha^-e for the degree e of
    // one position, or of none when e falls beyond the word.
    if (lam[1] == 0) return 0;  // a constant: no root at all
    const uint64_t e = (n - field->log[lam[0]]) % n;
    if (e >= nbits) return 0;
    roots[0] = nbits - 1 - e;
  } else if (L > 0 && detail::bch_chien_roots(lam, L, nbits, tables_of(field), roots) < L) {
    return 0;
  }
  return verify_guess(codeword, codeword_len, data_len, flips, flip_count, roots, L, encoder, out,
                      stats);
}

// Whether 2t syndromes are those of a binary word: S_2j = S_j^2.
bool binary_syndromes(const uint32_t* syn, int t, const GaloisField* f) {
  for (int j = 1; j <= t; ++j)
    if (syn[2 * j - 1] != WideTables(f).mul(syn[j - 1], syn[j - 1])) return false;
  return true;
}

}  // namespace

int bch_flip_decode_attempt(const uint32_t* syndromes, const uint8_t* codeword,
                            size_t codeword_len, size_t data_len, int m, int t, int parity_bits,
                            const uint64_t* flips, int flip_count, const GaloisField* field,
                            const BchEncoder* encoder, uint8_t* out, FlipDecodeStats* stats) {
  if (!detail::bch_flip_attempt_arguments_sound(syndromes, codeword, codeword_len, data_len, m, t,
                                                parity_bits, flips, flip_count, field, encoder,
                                                out))
    return 0;
  FlipDecodeStats ignored{};
  return attempt_checked(syndromes, false, codeword, codeword_len, data_len, m, t, parity_bits,
                         flips, flip_count, field, encoder, out, stats ? stats : &ignored);
}

double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int bch_suspect_positions(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                          const BchCode* code, uint64_t* out, int max) {
  if (!out || !code || max < 1 || !codeword) return 0;
  MallocPtr<uint64_t> first(malloc((BCH_MAX_LOCATOR_DEGREE + 1) * sizeof(uint64_t)));
  MallocPtr<uint64_t> second(malloc((BCH_MAX_LOCATOR_DEGREE + 1) * sizeof(uint64_t)));
  if (!first || !second) return 0;

  int a = bch_locate_errors(codeword, codeword_len, data_len, code, first.get());
  if (a <= 0) return 0;
  int b = 0;
  MallocPtr<uint8_t> flipped(malloc(codeword_len));
  if (flipped) {
    memcpy(flipped.get(), codeword, codeword_len);
    for (int i = 0; i < a; ++i) bch_flip_bit(flipped.get(), first[i]);
    b = std::max(bch_locate_errors(flipped.get(), codeword_len, data_len, code, second.get()), 0);
  }

  const uint64_t nbits = 8 * static_cast<uint64_t>(data_len) + code->parity_bits;
  int count = 0;
  auto add = [&](uint64_t p) {
    if (count >= max || std::find(out, out + count, p) != out + count) return;
    out[count++] = p;
  };
  for (int i = 0; i < a; ++i) add(first[i]);
  for (int i = 0; i < b; ++i) add(second[i]);
  for (int i = 0; i < a; ++i) {
    if (first[i] > 0) add(first[i] - 1);
    if (first[i] + 1 < nbits) add(first[i] + 1);
  }
  return count;
}

namespace {

// What both searches share: the setup's results, the candidate area and the
// deadline.
class FlipSearch {
 public:
  FlipSearch(const uint8_t* codeword, size_t codeword_len, size_t data_len, const BchCode* code,
             uint8_t* out, int max, FlipDecodeStats* stats, double deadline)
      : codeword_(codeword),
        codeword_len_(codeword_len),
        data_len_(data_len),
        code_(code),
        out_(out),
        cap_(std::min(max, BCH_FLIP_MAX_CANDIDATES)),
        stats_(stats),
        deadline_(deadline),
        nbits_(8 * static_cast<uint64_t>(data_len) + code->parity_bits),
        count_(2 * code->t) {}

  // 0 when the search can start, 1 when there is nothing to search for, -1
  // on failure.
  int start() {
    uint32_t* syndromes = nullptr;
    int rc = bch_flip_decode_setup(codeword_, codeword_len_, data_len_, code_, &encoder_, &field_,
                                   &syndromes);
    syndromes_.reset(syndromes);
    // Contributions are syndromes of binary words too, so every guess keeps
    // the property when the received syndromes have it (they always should).
    if (rc == 0) {
      binary_ = binary_syndromes(syndromes_.get(), code_->t, field_);
      make_compact_tables();
    }
    return rc;
  }

  // Allocates `vectors` arrays of 2t syndromes each, laid end to end.
  MallocPtr<uint32_t> vectors(int vectors) const {
    return MallocPtr<uint32_t>(malloc(static_cast<size_t>(vectors) * count_ * sizeof(uint32_t)));
  }
  bool make_scratch() {
    scratch_.reset(static_cast<uint8_t*>(malloc(data_len_ ? data_len_ : 1)));
    return static_cast<bool>(scratch_);
  }

  // Tries the guess with the adjusted syndromes and keeps a new candidate.
  void attempt(const uint32_t* adjusted, const uint64_t* flips, int flip_count) {
    const int found =
        compact_tables_
            ? attempt_checked(adjusted, binary_, codeword_, codeword_len_, data_len_, code_->m,
                              code_->t, code_->parity_bits, flips, flip_count, &compact_,
                              encoder_, scratch_.get(), stats_)
            : attempt_checked(adjusted, binary_, codeword_, codeword_len_, data_len_, code_->m,
                              code_->t, code_->parity_bits, flips, flip_count, field_,
                              encoder_, scratch_.get(), stats_);
    if (!found) return;
    for (int i = 0; i < found_; ++i)
      if (memcmp(out_ + i * data_len_, scratch_.get(), data_len_) == 0) return;
    memcpy(out_ + found_ * data_len_, scratch_.get(), data_len_);
    ++found_;
  }

  bool full() const { return found_ >= cap_; }

  // Reads the clock when there is a deadline; true (and timed_out set) once
  // it has passed.
  bool past_deadline() {
    if (deadline_ < 0 || monotonic_seconds() <= deadline_) return false;
    stats_->timed_out = 1;
    return true;
  }

  int finish() {
    stats_->candidates = found_;
    return found_;
  }

  uint64_t nbits() const { return nbits_; }
  int syndrome_count() const { return count_; }
  const uint32_t* syndromes() const { return syndromes_.get(); }
  const GaloisField* field() const { return field_; }

  // dst = syndromes XOR the contribution of position p (scratch: 2t values).
  void adjust_for(uint64_t p, uint32_t* dst, uint32_t* scratch) const {
    contribution(nbits_ - 1 - p, count_, field_, scratch);
    for (int j = 0; j < count_; ++j) dst[j] = syndromes_[j] ^ scratch[j];
  }

  // The running contribution of position 0 and its per-position factors
  // alpha^(-j).
  void start_running(uint32_t* running, uint32_t* factors) const {
    contribution(nbits_ - 1, count_, field_, running);
    contribution(field_->n - 1, count_, field_, factors);
  }
  void advance(uint32_t* running, const uint32_t* factors) const {
    const WideTables tb(field_);
    for (int j = 0; j < count_; ++j) running[j] = tb.mul(running[j], factors[j]);
  }

 private:
  // 16-bit copies of the field's tables for degrees up to 16. Without the
  // memory the attempts read the field's own tables, with the same results.
  void make_compact_tables() {
    if (field_->m > 16) return;
    const uint32_t n = field_->n;
    compact_tables_.reset(static_cast<uint16_t*>(malloc((3 * static_cast<size_t>(n) + 1) * 2)));
    if (!compact_tables_) return;
    uint16_t* exp = compact_tables_.get();
    uint16_t* log = exp + 2 * n;
    for (uint32_t i = 0; i < n; ++i) {
      exp[i] = exp[i + n] = static_cast<uint16_t>(field_->exp[i]);
      log[i] = static_cast<uint16_t>(field_->log[i]);
    }
    log[n] = static_cast<uint16_t>(field_->log[n]);
    compact_ = CompactField{exp, log, n};
  }

  const uint8_t* codeword_;
  size_t codeword_len_;
  size_t data_len_;
  const BchCode* code_;
  uint8_t* out_;
  int cap_;
  FlipDecodeStats* stats_;
  double deadline_;
  uint64_t nbits_;
  int count_;
  int found_ = 0;
  bool binary_ = false;
  MallocPtr<uint16_t> compact_tables_;
  CompactField compact_{};
  const BchEncoder* encoder_ = nullptr;  // the code's shared one
  const GaloisField* field_ = nullptr;
  MallocPtr<uint32_t> syndromes_;
  MallocPtr<uint8_t> scratch_;
};

// The caller's suspects below nbits, sorted, for membership tests in the
// sweeps. Null when there are none or memory lacks (*ok tells which).
MallocPtr<uint64_t> sorted_suspects(const uint64_t* suspects, int suspect_count, int* sorted_count,
                                    bool* ok) {
  *sorted_count = 0;
  *ok = true;
  if (!suspects || suspect_count <= 0) return MallocPtr<uint64_t>();
  MallocPtr<uint64_t> sorted(malloc(static_cast<size_t>(suspect_count) * sizeof(uint64_t)));
  if (!sorted) {
    *ok = false;
    return sorted;
  }
  std::copy(suspects, suspects + suspect_count, sorted.get());
  std::sort(sorted.get(), sorted.get() + suspect_count);
  *sorted_count = suspect_count;
  return sorted;
}

bool contains(const uint64_t* sorted, int count, uint64_t p) {
  return count > 0 && std::binary_search(sorted, sorted + count, p);
}

}  // namespace

namespace {

// The phases of the one-bit search, after a successful start.
int flip1_phases(FlipSearch& search, const uint64_t* suspects, int suspect_count) {
  const int count = search.syndrome_count();
  const uint64_t nbits = search.nbits();

  MallocPtr<uint32_t> work = search.vectors(2);
  if (!work || !search.make_scratch()) return -1;
  uint32_t* adjusted = work.get();
  uint32_t* part = work.get() + count;

  for (int i = 0; i < suspect_count && !search.full(); ++i) {
    const uint64_t p = suspects[i];
    if (p >= nbits) continue;
    search.adjust_for(p, adjusted, part);
    search.attempt(adjusted, &p, 1);
    if (search.past_deadline()) return search.finish();
  }
  if (search.full()) return search.finish();

  MallocPtr<uint32_t> sweep = search.vectors(2);
  int sorted_count = 0;
  bool sorted_ok = true;
  MallocPtr<uint64_t> sorted = sorted_suspects(suspects, suspect_count, &sorted_count, &sorted_ok);
  if (!sweep || !sorted_ok) return -1;
  uint32_t* running = sweep.get();
  uint32_t* factors = sweep.get() + count;
  search.start_running(running, factors);
  const uint32_t* received = search.syndromes();
  for (uint64_t p = 0; p < nbits && !search.full(); ++p) {
    if (!contains(sorted.get(), sorted_count, p)) {
      for (int j = 0; j < count; ++j) adjusted[j] = received[j] ^ running[j];
      search.attempt(adjusted, &p, 1);
    }
    search.advance(running, factors);
    if (p % 256 == 0 && search.past_deadline()) break;
  }
  return search.finish();
}

// The phases of the two-bit search, after a successful start.
int flip2_phases(FlipSearch& search, const uint64_t* suspects, int suspect_count) {
  const int count = search.syndrome_count();
  const uint64_t nbits = search.nbits();
  const uint32_t* received = search.syndromes();

  MallocPtr<uint32_t> work = search.vectors(3);
  if (!work || !search.make_scratch()) return -1;
  uint32_t* adjusted = work.get();
  uint32_t* part_a = work.get() + count;
  uint32_t* part_b = work.get() + 2 * count;

  for (int i = 0; i < suspect_count && !search.full(); ++i) {
    const uint64_t a = suspects[i];
    if (a >= nbits) continue;
    contribution(nbits - 1 - a, count, search.field(), part_a);
    for (int j = i + 1; j < suspect_count && !search.full(); ++j) {
      const uint64_t b = suspects[j];
      if (b >= nbits) continue;
      contribution(nbits - 1 - b, count, search.field(), part_b);
      for (int s = 0; s < count; ++s) adjusted[s] = received[s] ^ part_a[s] ^ part_b[s];
      const uint64_t flips[2] = {a, b};
      search.attempt(adjusted, flips, 2);
      if (search.past_deadline()) return search.finish();
    }
  }
  if (search.full()) return search.finish();

  // First positions: the suspects, then the lowest other positions. Every
  // position below the fill frontier is among them, so its pairs with
  // higher positions are tried when it is the first position.
  uint64_t firsts[BCH_FLIP2_FIRST_POSITIONS];
  int first_count = 0;
  for (int i = 0; i < suspect_count && first_count < BCH_FLIP2_FIRST_POSITIONS; ++i)
    if (suspects[i] < nbits) firsts[first_count++] = suspects[i];
  uint64_t frontier = 0;
  while (first_count < BCH_FLIP2_FIRST_POSITIONS && frontier < nbits) {
    if (std::find(firsts, firsts + first_count, frontier) == firsts + first_count)
      firsts[first_count++] = frontier;
    ++frontier;
  }

  MallocPtr<uint32_t> sweep = search.vectors(3);
  int sorted_count = 0;
  bool sorted_ok = true;
  MallocPtr<uint64_t> sorted = sorted_suspects(suspects, suspect_count, &sorted_count, &sorted_ok);
  if (!sweep || !sorted_ok) return search.finish();
  uint32_t* base = sweep.get();
  uint32_t* running = sweep.get() + count;
  uint32_t* factors = sweep.get() + 2 * count;

  for (int f = 0; f < first_count && !search.full(); ++f) {
    const uint64_t a = firsts[f];
    search.adjust_for(a, base, part_a);
    search.start_running(running, factors);
    for (uint64_t b = 0; b < nbits && !search.full(); ++b) {
      // A lower b below the frontier or among the suspects counts as having
      // had this pair with itself first.
      const bool tried =
          b == a || (b < a && (b < frontier || contains(sorted.get(), sorted_count, b)));
      if (!tried) {
        for (int s = 0; s < count; ++s) adjusted[s] = base[s] ^ running[s];
        const uint64_t flips[2] = {a, b};
        search.attempt(adjusted, flips, 2);
      }
      search.advance(running, factors);
      if (b % 256 == 0 && search.past_deadline()) return search.finish();
    }
  }
  return search.finish();
}

// The frame both searches share: cleared counters, the argument checks, the
// setup, and the count stored on every exit that returns one.
int run_search(bool two, const uint8_t* codeword, size_t codeword_len, size_t data_len,
               const BchCode* code, uint8_t* out, int max, const uint64_t* suspects,
               int suspect_count, FlipDecodeStats* stats, double deadline) {
  FlipDecodeStats local{};
  if (!stats) stats = &local;
  *stats = FlipDecodeStats{};
  if (!code || !out || !codeword) return -1;
  if (max < 1) return 0;
  if (!suspects) suspect_count = 0;

  FlipSearch search(codeword, codeword_len, data_len, code, out, max, stats, deadline);
  int rc = search.start();
  if (rc == 1) return search.finish();
  if (rc < 0) return -1;
  return two ? flip2_phases(search, suspects, suspect_count)
             : flip1_phases(search, suspects, suspect_count);
}

}  // namespace

int bch_flip1_decode(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                     const BchCode* code, uint8_t* out, int max, const uint64_t* suspects,
                     int suspect_count, FlipDecodeStats* stats, double deadline) {
  return run_search(false, codeword, codeword_len, data_len, code, out, max, suspects,
                    suspect_count, stats, deadline);
}

int bch_flip2_decode(const uint8_t* codeword, size_t codeword_len, size_t data_len,
                     const BchCode* code, uint8_t* out, int max, const uint64_t* suspects,
                     int suspect_count, FlipDecodeStats* stats, double deadline) {
  return run_search(true, codeword, codeword_len, data_len, code, out, max, suspects,
                    suspect_count, stats, deadline);
}

}  // namespace dunor
