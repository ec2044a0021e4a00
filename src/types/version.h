// The release of this build: every program reports it under --version, the
// desktop shows it in its title, and the peer agent carries it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace types {

inline constexpr char VERSION[] = "2.0.1";

// `prefix` followed by VERSION, as a constant: the texts made of the version
// are built from the one constant rather than spelt out again.
template <std::size_t N>
constexpr std::array<char, N - 1 + sizeof VERSION - 1> with_version(const char (&prefix)[N]) {
    std::array<char, N - 1 + sizeof VERSION - 1> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) out[at++] = prefix[i];
    for (std::size_t i = 0; i + 1 < sizeof VERSION; ++i) out[at++] = VERSION[i];
    return out;
}

}  // namespace types
