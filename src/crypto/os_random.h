// The operating system's secure random source, with its failure reported.
#pragma once

#include <cstdint>
#include <span>

namespace crypto {

// Fills `out` from getrandom(2), retrying interrupted and short reads. On an
// error the bytes are wiped and false is returned; nothing aborts.
bool os_random(std::span<std::uint8_t> out) noexcept;

// Where output building draws its random bytes: os_random in use, another
// source where a caller must control or break it.
using RandomFill = bool (*)(std::span<std::uint8_t> out) noexcept;

}  // namespace crypto
