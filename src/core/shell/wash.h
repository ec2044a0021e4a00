// The window's painted background: a 64 × 64 violet wash with two soft
// highlights, generated once and stretched over the window.
#pragma once

#include <cstdint>
#include <vector>

namespace core::shell {

inline constexpr int WASH_SIZE = 64;

// The wash as RGBA rows, top row first.
std::vector<std::uint8_t> wash_pixels();

}  // namespace core::shell
