// The packed generators checked against the codes' rule by arithmetic of the
// test's own: GF(2^m) products by shift-and-add written here, and the degree
// the least common multiple must have, counted from cyclotomic cosets.
#include "bch/generators.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "bch/galois.h"

namespace dunor {
namespace {

uint32_t times_alpha(uint32_t a, uint32_t poly, int m) {
  a <<= 1;
  if (a & (1u << m)) a ^= poly;
  return a;
}

uint32_t field_mul(uint32_t a, uint32_t b, uint32_t poly, int m) {
  uint32_t p = 0;
  for (int i = 0; i < m; ++i) {
    if ((b >> i) & 1) p ^= a;
    a = times_alpha(a, poly, m);
  }
  return p;
}

std::vector<int> coefficients(const BchCode* c) {
  std::vector<int> g(8 * c->generator_bytes);
  for (size_t i = 0; i < g.size(); ++i)
    g[i] = (BCH_GENERATORS[c->generator_offset + i / 8] >> (i % 8)) & 1;
  return g;
}

TEST(BchGenerators, StoredBytesOfTheFirstEightCodes) {
  const std::vector<std::vector<uint8_t>> expected = {
      {0xEF},       {0xED, 0x68},       {0x2B, 0x01},
      {0xE3, 0xCB, 0x01}, {0xE3, 0x03}, {0x2D, 0x75, 0x05},
      {0x1D, 0xFE, 0x9B, 0x6D, 0x1E},  {0x4D, 0x07}};
  for (int id = 1; id <= 8; ++id) {
    const BchCode* c = bch_code_by_id(uint16_t(id));
    ASSERT_EQ(c->generator_bytes, expected[id - 1].size()) << "id " << id;
    std::vector<uint8_t> got(BCH_GENERATORS.begin() + c->generator_offset,
                             BCH_GENERATORS.begin() + c->generator_offset + c->generator_bytes);
    EXPECT_EQ(got, expected[id - 1]) << "id " << id;
  }
}

TEST(BchGenerators, EveryGeneratorIsTheLeastCommonMultipleOfItsRule) {
  for (const BchCode& c : BCH_CODES) {
    SCOPED_TRACE("id " + std::to_string(c.id));
    const int m = c.m, t = c.t, r = c.parity_bits;
    const uint32_t poly = BCH_PRIMITIVE_POLYS[m];
    std::vector<int> g = coefficients(&c);
    // Degree exactly m * t, monic, constant term 1.
    for (size_t i = r + 1; i < g.size(); ++i) ASSERT_EQ(g[i], 0) << "bit above the degree: " << i;
    ASSERT_EQ(g[r], 1);
    ASSERT_EQ(g[0], 1);
    EXPECT_EQ(r, m * t);
    // The least common multiple of the minimal polynomials of alpha^1 ..
    // alpha^(2t) has as degree the size of the union of their cyclotomic
    // cosets; a polynomial of that degree vanishing at every alpha^j is it.
    const uint64_t n = (1ull << m) - 1;
    std::set<uint64_t> roots;
    for (uint64_t j = 1; j <= uint64_t(2 * t); ++j)
      for (uint64_t e = j, k = 0; k < uint64_t(m); ++k, e = e * 2 % n) roots.insert(e);
    EXPECT_EQ(roots.size(), uint64_t(r));
    uint32_t x = 1;
    for (int j = 1; j <= 2 * t; ++j) {
      x = times_alpha(x, poly, m);  // alpha^j
      uint32_t v = 0;
      for (int i = r; i >= 0; --i) v = field_mul(v, x, poly, m) ^ uint32_t(g[i]);
      ASSERT_EQ(v, 0u) << "g(alpha^" << j << ") is not 0";
    }
  }
}

TEST(BchGenerators, GeneratorsLieBackToBackInIdOrder) {
  uint32_t offset = 0;
  for (const BchCode& c : BCH_CODES) {
    EXPECT_EQ(c.generator_offset, offset) << "id " << c.id;
    EXPECT_EQ(c.generator_bytes, c.parity_bits / 8 + 1) << "id " << c.id;
    offset += c.generator_bytes;
  }
  EXPECT_EQ(offset, BCH_GENERATORS.size());
  EXPECT_EQ(offset, 1613u);
}

}  // namespace
}  // namespace dunor
