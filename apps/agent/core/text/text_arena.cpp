/*
 * Copies a text into the room left in the newest block and returns a view of the copy; blocks are
 * never resized or freed early, so earlier views stay valid.
 */
#include "text/text_arena.h"

#include <algorithm>
#include <cstring>

namespace orv {

std::string_view TextArena::keep(std::string_view text) {
  static constexpr std::size_t kBlock = std::size_t{64} << 10;
  if (text.empty()) return {};
  if (text.size() > room_) {
    // A text above 64 KiB gets a block of exactly its own size; the room left in the previous
    // block is given up.
    const std::size_t size = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    next_ = blocks_.back().get();
    room_ = size;
  }
  std::memcpy(next_, text.data(), text.size());
  const std::string_view kept(next_, text.size());
  next_ += text.size();
  room_ -= text.size();
  return kept;
}

}  // namespace orv
