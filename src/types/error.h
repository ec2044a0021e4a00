// Errors of the shared value types.
#pragma once

#include <cstdint>
#include <string>

namespace types {

enum class TypesErrorKind : std::uint8_t {
    InvalidHex,
    InvalidHashLength,
    PremineForbidden,
    IdentityMismatch,
    SupplyMismatch,
};

struct TypesError {
    TypesErrorKind kind = TypesErrorKind::InvalidHex;
    // Number of genesis allocations, for PremineForbidden only.
    std::uint64_t count = 0;

    std::string message() const;
    friend bool operator==(const TypesError&, const TypesError&) = default;
};

}  // namespace types
