#pragma once

#include <functional>

namespace orv {

// How often runAside gives the calling thread back to `meanwhile`.
inline constexpr int kAsideTurnMs = 10;

// Runs `work` on a thread of its own and returns once it has ended. Until then the calling
// thread runs `meanwhile` every kAsideTurnMs, so that it can go on answering its window system
// while a large file is copied or a large folder searched. Work that ends within the first
// turn never sees `meanwhile` run. An exception that `work` throws is thrown again here.
void runAside(const std::function<void()>& work, const std::function<void()>& meanwhile);

} // namespace orv
