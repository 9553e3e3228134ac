// Sets the refresh's window and piece sizes for the small-window build of
// the tool before main runs (the sizes themselves are constant-initialised,
// so this comes after them).
#include "refresh.h"

namespace {

constexpr size_t SMALL_WINDOW_BYTES = 16 << 10;
constexpr size_t SMALL_PIECE_BYTES = 4 << 10;

const bool small_sizes_set = [] {
  dunor::refresh_window_bytes = SMALL_WINDOW_BYTES;
  dunor::refresh_piece_bytes = SMALL_PIECE_BYTES;
  return true;
}();

}  // namespace
