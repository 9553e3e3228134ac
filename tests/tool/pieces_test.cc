// The refresh reads, writes and digests a piece at a time. Its results must
// be those of the plain whole-file form: the digest of the whole buffer at
// once (sha256_hex), the same bytes left in the file, the same line. Piece
// boundaries are brought within reach of small files by lowering the piece
// size, across many seeded random sizes and pass counts.
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "refresh.h"
#include "support/sha256.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

class PieceSize {
 public:
  explicit PieceSize(size_t bytes) { refresh_piece_bytes = bytes; }
  ~PieceSize() { refresh_piece_bytes = REFRESH_PIECE_BYTES; }
};

TEST(Pieces, ResultsEqualTheWholeFileFormAcrossPieceBoundaries) {
  const uint64_t seed = test_seed("pieces");
  std::mt19937_64 rng(seed);
  TempDir dir;
  const size_t pieces[] = {1, 2, 7, 64, 4096, 65539};
  for (int i = 0; i < 120; ++i) {
    const size_t piece = pieces[rng() % std::size(pieces)];
    size_t size;
    switch (rng() % 4) {
      case 0:  // just around a multiple of the piece
        size = piece * (rng() % 5) + (rng() % 3) - 1;
        if (size > 6 * piece) size = 0;
        break;
      default:
        size = rng() % (5 * piece + 4);
        break;
    }
    const int passes = static_cast<int>(rng() % 4);  // 0 runs no pass and only verifies
    // Built by append: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + std::string.
    SCOPED_TRACE(std::string("seed ")
                     .append(std::to_string(seed))
                     .append(" case ")
                     .append(std::to_string(i))
                     .append(": piece ")
                     .append(std::to_string(piece))
                     .append(", size ")
                     .append(std::to_string(size))
                     .append(", passes ")
                     .append(std::to_string(passes)));
    const std::string f = dir / std::string("f").append(std::to_string(i));
    const std::string content = random_bytes(size, rng());
    write_file(f, content);
    char hex[SHA256_HEX_SIZE];
    sha256_hex(content.data(), content.size(), hex);

    PieceSize use(piece);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = refresh_file(f.c_str(), passes);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << err;
    ASSERT_EQ(out, success_line(f, size, passes, hex));
    ASSERT_EQ(err, "");
    ASSERT_EQ(read_file(f), content);
  }
}

}  // namespace
}  // namespace dunor::test
