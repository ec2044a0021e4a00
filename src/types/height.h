#pragma once

#include <cstdint>

namespace types {

// A block height.
using Height = std::uint64_t;

}  // namespace types
