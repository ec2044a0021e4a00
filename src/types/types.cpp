/*
 * Turns the basic value types into text and back: hashes to and from hex, amounts into a decimal
 * with its unit, networks into names and domain strings. Parsing reports bad input as a value, an
 * error for a hash and an empty optional for a network name. Both stream operators build their
 * text first and send it through one helper, so stream formatting does not alter it.
 */
#include <cstdio>
#include <ostream>

#include "types/amount.h"
#include "types/error.h"
#include "types/hash256.h"
#include "types/hex.h"
#include "types/network.h"

namespace types {

// Only PremineForbidden puts count into its text; the other kinds have fixed messages.
std::string TypesError::message() const {
    switch (kind) {
        case TypesErrorKind::InvalidHex: return "invalid hex";
        case TypesErrorKind::InvalidHashLength: return "hash must be 32 bytes";
        case TypesErrorKind::PremineForbidden:
            return "fair launch violated: " + std::to_string(count) + " genesis allocation(s)";
        case TypesErrorKind::IdentityMismatch: return "coin identity mismatch";
        case TypesErrorKind::SupplyMismatch: return "max supply mismatch";
    }
    // The switch has no default, so this serves only a value outside the enumerators.
    return "invalid hex";
}

// Checks run in a fixed order that decides which error is reported: "abc" is InvalidHex for its
// odd length, while empty text passes the first two checks and is InvalidHashLength.
Result<Hash256, TypesError> Hash256::from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return fail(TypesError{TypesErrorKind::InvalidHex});
    // Every digit is judged before the length, so "66 digits ending in g" is
    // InvalidHex rather than InvalidHashLength.
    for (char c : text) {
        if (hex_value(c) < 0) return fail(TypesError{TypesErrorKind::InvalidHex});
    }
    if (text.size() != 64) return fail(TypesError{TypesErrorKind::InvalidHashLength});
    Hash256 h;
    for (std::size_t i = 0; i < 32; ++i) {
        // Both digits were checked above, so neither is -1 here: "a7" gives 10 << 4 | 7 = 167.
        h.bytes[i] = static_cast<std::uint8_t>((hex_value(text[2 * i]) << 4) | hex_value(text[2 * i + 1]));
    }
    return h;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = DIGITS[data[i] >> 4];
        out[2 * i + 1] = DIGITS[data[i] & 0x0f];
    }
    return out;
}

std::string Hash256::fmt() const { return to_hex(bytes.data(), bytes.size()); }

namespace {

std::ostream& write_bare(std::ostream& os, std::string_view text) {
    // write() ignores the field width and does not reset it, so a width set for this item would
    // otherwise pad the next one.
    os.width(0);
    return os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Hash256& h) { return write_bare(os, h.fmt()); }

std::string format_amount(Amount darks) {
    // The worst case fills the buffer exactly: 20 digits, the point, 20 digits, the 6 characters
    // of " CORVA" and the terminator make 48. A remainder of 5 prints as .00000005.
    char buf[48];
    // NOLINTNEXTLINE(cert-err33-c) two 64-bit numbers and the unit always fit.
    std::snprintf(buf, sizeof buf, "%llu.%08llu CORVA", static_cast<unsigned long long>(darks / DARKS_PER_COIN),
                  static_cast<unsigned long long>(darks % DARKS_PER_COIN));
    return buf;
}

std::string_view fmt(NetworkId n) noexcept {
    switch (n) {
        case NetworkId::Mainnet: return "mainnet";
        case NetworkId::Testnet: return "testnet";
        case NetworkId::Devnet: return "devnet";
    }
    return "mainnet";
}

std::string_view domain(NetworkId n) noexcept {
    switch (n) {
        case NetworkId::Mainnet: return "corvantis:mainnet:v8";
        case NetworkId::Testnet: return "corvantis:testnet:v8";
        case NetworkId::Devnet: return "corvantis:devnet:v8";
    }
    return "corvantis:mainnet:v8";
}

// Compares against fmt(), so the accepted names are the printed ones. The match is exact:
// "Mainnet" yields nothing.
std::optional<NetworkId> parse_network(std::string_view text) noexcept {
    for (NetworkId n : ALL_NETWORKS) {
        if (fmt(n) == text) return n;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, NetworkId n) { return write_bare(os, fmt(n)); }

}  // namespace types
