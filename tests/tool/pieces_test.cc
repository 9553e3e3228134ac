// The refresh reads, writes and digests a piece at a time, a window at a
// time, and its data runs only. Its results must be those of the plain
// whole-file form: the digest of the whole buffer at once (sha256_hex),
// the same bytes left in the file, the same line, and no block allocated
// or freed. Piece and window boundaries are brought within reach of small
// files by lowering both sizes, across many seeded random sizes, pass
// counts and layouts of holes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/seed.h"
#include "refresh.h"
#include "support/guard.h"
#include "support/sha256.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

class Sizes {
 public:
  Sizes(size_t piece, size_t window) {
    refresh_piece_bytes = piece;
    refresh_window_bytes = window;
  }
  ~Sizes() {
    refresh_piece_bytes = REFRESH_PIECE_BYTES;
    refresh_window_bytes = REFRESH_WINDOW_BYTES;
  }
};

// Punches block-aligned holes into `content` as written at `f`: the file
// is made again sparse, with the bytes of the holes zero in `content`.
void make_holes(const std::string& f, std::string& content, std::mt19937_64& rng) {
  constexpr size_t BLOCK = 4096;
  write_file(f, "");
  ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(content.size())), 0);
  FdGuard fd(open(f.c_str(), O_WRONLY | O_CLOEXEC));
  for (size_t at = 0; at < content.size(); at += BLOCK) {
    const size_t n = std::min(BLOCK, content.size() - at);
    if (rng() % 3 == 0) {
      std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(at), n, '\0');
    } else {
      ASSERT_EQ(pwrite(fd.get(), content.data() + at, n, static_cast<off_t>(at)),
                static_cast<ssize_t>(n));
    }
  }
  // On the disk, so that the blocks counted are the allocation itself.
  ASSERT_EQ(fsync(fd.get()), 0);
}

TEST(Pieces, ResultsEqualTheWholeFileFormAcrossPieceBoundaries) {
  const uint64_t seed = test_seed("pieces");
  std::mt19937_64 rng(seed);
  TempDir dir;
  const size_t pieces[] = {1, 2, 7, 64, 4096, 65539};
  const size_t windows[] = {1, 5, 4096, 8192, 12288, 65536, size_t{32} << 20};
  for (int i = 0; i < 160; ++i) {
    const size_t piece = pieces[rng() % std::size(pieces)];
    const size_t window = windows[rng() % std::size(windows)];
    const size_t unit = std::min(std::max(piece, size_t{1}), window);
    size_t size;
    switch (rng() % 4) {
      case 0:  // just around a multiple of the window or piece
        size = (rng() % 2 ? window : unit) * (rng() % 5) + (rng() % 3) - 1;
        if (size > (size_t{1} << 20)) size = rng() % (size_t{1} << 20);
        break;
      default:
        size = rng() % (std::min(5 * std::max(window, piece), size_t{1} << 20) + 4);
        break;
    }
    // Each window costs a sync per pass, each piece a call: a few hundred
    // of each at most.
    size = std::min({size, 40 * window + 3, 400 * piece + 3});
    const int passes = static_cast<int>(rng() % 4);  // 0 runs no pass and only verifies
    const bool sparse = rng() % 2 == 0 && size > 4096;
    // Built by append: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + std::string.
    SCOPED_TRACE(std::string("seed ")
                     .append(std::to_string(seed))
                     .append(" case ")
                     .append(std::to_string(i))
                     .append(": piece ")
                     .append(std::to_string(piece))
                     .append(", window ")
                     .append(std::to_string(window))
                     .append(", size ")
                     .append(std::to_string(size))
                     .append(", passes ")
                     .append(std::to_string(passes))
                     .append(sparse ? ", sparse" : ""));
    const std::string f = dir / std::string("f").append(std::to_string(i));
    std::string content = random_bytes(size, rng());
    write_file(f, content);
    if (sparse) make_holes(f, content, rng);
    const blkcnt_t blocks = lstat_of(f).st_blocks;
    char hex[SHA256_HEX_SIZE];
    sha256_hex(content.data(), content.size(), hex);

    Sizes use(piece, window);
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
    ASSERT_EQ(lstat_of(f).st_blocks, blocks);
    unlink(f.c_str());
  }
}

}  // namespace
}  // namespace dunor::test
