// Fixed-width little-endian integers as bytes: the form every hashed or
// stored integer of the system takes.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace types {

template <std::unsigned_integral T>
constexpr std::array<std::uint8_t, sizeof(T)> le_bytes(T v) noexcept {
    std::array<std::uint8_t, sizeof(T)> out{};
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

constexpr std::array<std::uint8_t, 8> le64(std::uint64_t v) noexcept { return le_bytes(v); }

template <std::unsigned_integral T>
constexpr T from_le_bytes(const std::uint8_t* p) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        // One load instead of a byte loop the compiler does not always merge.
        if (!std::is_constant_evaluated()) {
            T v;
            std::memcpy(&v, p, sizeof(T));
            return v;
        }
    }
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(p[i]) << (8 * i));
    return v;
}

}  // namespace types
