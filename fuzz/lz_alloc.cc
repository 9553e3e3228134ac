// The blocks lzlib allocates in the fuzz build. Every encoder lzlib opens
// takes some megabytes (its dictionary buffer and match-finder tables), and
// under ASan each such block is a fresh mapping whose pages fault in again:
// the targets that compress spent most of their time in the kernel. The
// fuzz build links a copy of the static lzlib whose malloc and free are
// these two functions (fuzz/CMakeLists.txt), which keep freed blocks by size
// and hand them out again, as the C library's allocator does for an
// ordinary program. lzlib is not instrumented, so ASan sees nothing less;
// the blocks themselves still come from ASan's allocator. Plain arrays, and
// no coverage instrumentation (coverage_ignore.txt): the fuzzer is to learn
// nothing from this file.
#include <cstddef>
#include <cstdlib>
#include <mutex>

extern "C" void* dunor_fuzz_lz_malloc(size_t size);
extern "C" void dunor_fuzz_lz_free(void* block);

namespace {

struct Block {
  void* at = nullptr;
  size_t size = 0;
};

// lzlib holds a handful of blocks per open stream; the spare ones cover an
// encoder and a decoder at two levels. Larger blocks (a damaged stream may
// name a dictionary of hundreds of megabytes) go back at once.
constexpr int LIVE_BLOCKS = 64;
constexpr int SPARE_BLOCKS = 16;
constexpr size_t LARGEST_KEPT = size_t{64} << 20;

struct BlockCache {
  std::mutex lock;
  Block live[LIVE_BLOCKS];  // handed out and not yet freed
  Block spare[SPARE_BLOCKS];
};

// Never destroyed, so that the blocks it keeps stay reachable at exit.
BlockCache& block_cache() {
  static BlockCache* cache = new BlockCache;
  return *cache;
}

// The slot holding `at` (null: an empty slot), or null.
Block* find_block(Block* blocks, int count, void* at) {
  for (int i = 0; i < count; ++i)
    if (blocks[i].at == at) return &blocks[i];
  return nullptr;
}

}  // namespace

extern "C" void* dunor_fuzz_lz_malloc(size_t size) {
  BlockCache& c = block_cache();
  std::lock_guard<std::mutex> hold(c.lock);
  Block* slot = find_block(c.live, LIVE_BLOCKS, nullptr);
  if (!slot) std::abort();  // more streams open than lzlib's users here hold
  void* block = nullptr;
  for (Block& s : c.spare) {
    if (s.at && s.size == size) {
      block = s.at;
      s = Block{};
      break;
    }
  }
  if (!block) block = std::malloc(size);
  if (block) *slot = Block{block, size};
  return block;
}

extern "C" void dunor_fuzz_lz_free(void* block) {
  if (!block) return;
  BlockCache& c = block_cache();
  std::lock_guard<std::mutex> hold(c.lock);
  Block* slot = find_block(c.live, LIVE_BLOCKS, block);
  if (!slot) std::abort();  // not a block of lzlib's: a double or stray free
  const Block freed = *slot;
  *slot = Block{};
  Block* keep = freed.size <= LARGEST_KEPT ? find_block(c.spare, SPARE_BLOCKS, nullptr) : nullptr;
  if (keep) {
    *keep = freed;
  } else {
    std::free(freed.at);
  }
}
