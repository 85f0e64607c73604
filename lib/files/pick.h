#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace orv {

// Maps one 32-bit draw onto 0..n-1 as floor(d * n / 2^32); 0 when n is 0.
inline std::size_t pickIndex(std::uint32_t d, std::size_t n) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(d) * n) >> 32);
}

// The picks of a run: MT19937 seeded with 0 and never reseeded, so every run picks along the
// same sequence. Each pick draws exactly one output, also when there is nothing to pick from.
class Picker {
public:
    std::size_t pick(std::size_t n) { return pickIndex(static_cast<std::uint32_t>(gen_()), n); }

private:
    std::mt19937 gen_{0};
};

// The program's one generator.
Picker& programPicker();

} // namespace orv
