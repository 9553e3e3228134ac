// Words, error patterns and straightforward reference searches shared by the
// bit-flip tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bch/code.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/flip.h"
#include "bch/galois.h"

namespace dunor::fliptest {

using Bytes = std::vector<uint8_t>;
using Positions = std::vector<uint64_t>;

inline uint64_t code_bits(const BchCode* code, size_t data_len) {
  return 8 * static_cast<uint64_t>(data_len) + code->parity_bits;
}

inline void flip(Bytes& word, uint64_t p) { word[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8)); }

inline Bytes flipped(Bytes word, const Positions& ps) {
  for (uint64_t p : ps) flip(word, p);
  return word;
}

// A transmitted word: its data and its codeword.
struct Sent {
  Bytes data;
  Bytes codeword;
};

inline Sent random_codeword(const BchCode* code, size_t data_len, std::mt19937_64& rng) {
  Sent s;
  s.data.resize(data_len);
  for (auto& b : s.data) b = static_cast<uint8_t>(rng());
  s.codeword.resize(data_len + bch_parity_bytes(code));
  if (bch_encode(s.data.data(), data_len, code, s.codeword.data()) != 0) s.codeword.clear();
  return s;
}

// count distinct positions below nbits, in random order.
inline Positions random_positions(int count, uint64_t nbits, std::mt19937_64& rng) {
  Positions ps;
  while (static_cast<int>(ps.size()) < count) {
    uint64_t p = rng() % nbits;
    if (std::find(ps.begin(), ps.end(), p) == ps.end()) ps.push_back(p);
  }
  return ps;
}

inline bool plain_decodes(const Bytes& word, size_t data_len, const BchCode* code) {
  Bytes out(data_len + 1);
  return bch_decode(word.data(), word.size(), data_len, code, out.data(), nullptr) == 0;
}

// A received word: a codeword with `errors` wrong bits that plain decoding
// rejects (patterns it miscorrects are drawn again).
struct Received {
  Sent sent;
  Positions errors;
  Bytes word;
};

inline Received beyond_plain(const BchCode* code, size_t data_len, int errors,
                             std::mt19937_64& rng) {
  for (;;) {
    Received r;
    r.sent = random_codeword(code, data_len, rng);
    r.errors = random_positions(errors, code_bits(code, data_len), rng);
    r.word = flipped(r.sent.codeword, r.errors);
    if (!plain_decodes(r.word, data_len, code)) return r;
  }
}

// Syndromes of a word, all zero for a codeword; computed from the word itself
// rather than adjusted, so that the reference searches share nothing with the
// running contributions of the real ones.
inline std::vector<uint32_t> syndromes_of(const Bytes& word, size_t data_len,
                                          const BchCode* code) {
  std::vector<uint32_t> s(2 * code->t, 0);
  bch_codeword_syndromes(word.data(), word.size(), data_len, code, s.data());
  return s;
}

inline bool same_stats(const FlipDecodeStats& a, const FlipDecodeStats& b) {
  return a.attempts == b.attempts && a.locators_accepted == b.locators_accepted &&
         a.verified == b.verified && a.candidates == b.candidates && a.timed_out == b.timed_out;
}

inline std::string stats_text(const FlipDecodeStats& s) {
  char buf[128];
  snprintf(buf, sizeof buf, "{attempts %d, accepted %d, verified %d, candidates %d, timed_out %d}",
           s.attempts, s.locators_accepted, s.verified, s.candidates, s.timed_out);
  return buf;
}

// What a search returned: its candidates in order and its counters.
struct Outcome {
  int result = 0;
  std::vector<Bytes> candidates;
  FlipDecodeStats stats{};
};

// The searches written out the plain way, without a deadline: every guess's
// syndromes from the flipped word, a linear scan for duplicates, the caps
// checked before every attempt.
class ReferenceSearch {
 public:
  ReferenceSearch(const Bytes& word, size_t data_len, const BchCode* code, int max)
      : word_(word), data_len_(data_len), code_(code),
        cap_(std::min(max, BCH_FLIP_MAX_CANDIDATES)),
        nbits_(code_bits(code, data_len)),
        encoder_(bch_encoder_new(code)),
        field_(gf_get_field(code->m)) {}
  ~ReferenceSearch() { bch_encoder_free(encoder_); }

  Outcome flip1(const Positions& suspects) {
    for (uint64_t p : suspects) {
      if (full()) break;
      if (p < nbits_) guess({p});
    }
    for (uint64_t p = 0; p < nbits_ && !full(); ++p)
      if (std::find(suspects.begin(), suspects.end(), p) == suspects.end()) guess({p});
    return done();
  }

  Outcome flip2(const Positions& suspects) {
    for (size_t i = 0; i < suspects.size() && !full(); ++i) {
      if (suspects[i] >= nbits_) continue;
      for (size_t j = i + 1; j < suspects.size() && !full(); ++j)
        if (suspects[j] < nbits_) guess({suspects[i], suspects[j]});
    }
    Positions firsts;
    for (uint64_t p : suspects)
      if (p < nbits_ && firsts.size() < BCH_FLIP2_FIRST_POSITIONS) firsts.push_back(p);
    uint64_t frontier = 0;
    for (; firsts.size() < BCH_FLIP2_FIRST_POSITIONS && frontier < nbits_; ++frontier)
      if (std::find(firsts.begin(), firsts.end(), frontier) == firsts.end())
        firsts.push_back(frontier);
    for (uint64_t a : firsts) {
      for (uint64_t b = 0; b < nbits_ && !full(); ++b) {
        if (b == a) continue;
        bool suspect = std::find(suspects.begin(), suspects.end(), b) != suspects.end();
        if (b < a && (b < frontier || suspect)) continue;
        guess({a, b});
      }
    }
    return done();
  }

 private:
  bool full() const { return static_cast<int>(outcome_.candidates.size()) >= cap_; }

  void guess(const Positions& flips) {
    Bytes guessed = flipped(word_, flips);
    std::vector<uint32_t> s(2 * code_->t, 0);
    bch_syndromes(guessed.data(), guessed.size(), data_len_, code_->m, code_->t,
                  code_->parity_bits, encoder_, field_, s.data());
    Bytes out(data_len_ + 1);
    if (!bch_flip_decode_attempt(s.data(), word_.data(), word_.size(), data_len_, code_->m,
                                 code_->t, code_->parity_bits, flips.data(),
                                 static_cast<int>(flips.size()), field_, encoder_, out.data(),
                                 &outcome_.stats))
      return;
    out.resize(data_len_);
    if (std::find(outcome_.candidates.begin(), outcome_.candidates.end(), out) ==
        outcome_.candidates.end())
      outcome_.candidates.push_back(out);
  }

  Outcome done() {
    outcome_.result = static_cast<int>(outcome_.candidates.size());
    outcome_.stats.candidates = outcome_.result;
    return outcome_;
  }

  Bytes word_;
  size_t data_len_;
  const BchCode* code_;
  int cap_;
  uint64_t nbits_;
  BchEncoder* encoder_;
  const GaloisField* field_;
  Outcome outcome_;
};

using SearchFn = int (*)(const uint8_t*, size_t, size_t, const BchCode*, uint8_t*, int,
                         const uint64_t*, int, FlipDecodeStats*, double);

// Runs a search into an area larger than any cap and checks
// that no byte beyond the candidates it reports was written. A slot is
// data_len bytes (at least 1, so that an empty candidate area has a canary).
inline Outcome run_search(SearchFn fn, const Bytes& word, size_t data_len, const BchCode* code,
                          int max, const Positions& suspects, double deadline,
                          bool* canary_intact) {
  const size_t slot = std::max<size_t>(data_len, 1);
  // Room for every candidate a search could ever write, so that writes past
  // the cap land on the canary rather than outside the area.
  const size_t slots = static_cast<size_t>(std::clamp(max, BCH_FLIP_MAX_CANDIDATES, 256)) + 4;
  Bytes area(slots * slot, 0xA5);
  Outcome o;
  o.stats = FlipDecodeStats{-7, -7, -7, -7, -7};
  o.result = fn(word.data(), word.size(), data_len, code, area.data(), max,
                suspects.empty() ? nullptr : suspects.data(), static_cast<int>(suspects.size()),
                &o.stats, deadline);
  const size_t used = o.result > 0 ? static_cast<size_t>(o.result) * data_len : 0;
  *canary_intact =
      std::all_of(area.begin() + used, area.end(), [](uint8_t b) { return b == 0xA5; });
  for (int i = 0; i < o.result; ++i)
    o.candidates.emplace_back(area.begin() + i * data_len, area.begin() + (i + 1) * data_len);
  return o;
}

}  // namespace dunor::fliptest
