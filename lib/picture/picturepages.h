#pragma once

// The memory under the kept picture blocks, as the platform gives it: one file per platform
// (picturepages_posix.cpp, picturepages_win.cpp).
#include <cstddef>

namespace orv::pages {

// A block of at least `bytes`, which it raises to what the block really holds; null when
// memory runs out. Its contents are undefined.
unsigned char* allocate(std::size_t& bytes);

// `data` (holding `held` bytes) grown to at least `bytes`, raised likewise; what it held need
// not be kept. Pages that the block had are kept where the system can do so without copying,
// so that only the added ones are fresh. Null when memory runs out: `data` is then unchanged.
unsigned char* grow(unsigned char* data, std::size_t held, std::size_t& bytes);

void release(unsigned char* data, std::size_t held);

// Makes the system give the first `bytes` of a block their pages now, in one go where it can,
// so that writing them takes no page fault. Best effort: where it cannot, the pages come with
// the first write as usual.
void makePresent(unsigned char* data, std::size_t held, std::size_t bytes);

} // namespace orv::pages
