#include "codec/compact_hex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "types/hex.h"

namespace codec {
namespace {

// The index of the quote that closes the string opened just before `from`,
// skipping escaped characters; npos when the text ends first. Strings
// without a backslash, nearly all of them, are found by two scans at
// memchr's speed.
std::size_t closing_quote(std::string_view text, std::size_t from) noexcept {
    if (from >= text.size()) return std::string_view::npos;
    const char* base = text.data();
    const void* quote = std::memchr(base + from, '"', text.size() - from);
    if (quote == nullptr) return std::string_view::npos;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - base);
    if (std::memchr(base + from, '\\', at - from) == nullptr) return at;
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The value of each hex digit (either case), 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t c = 0; c < 256; ++c) {
        const int v = types::hex_value(static_cast<int>(c));
        t[c] = v < 0 ? 0xFF : static_cast<std::uint8_t>(v);
    }
    return t;
}();

// Each byte value as a comma and its decimal digits (",0" .. ",255").
struct Decimal {
    std::array<char, 4> text;
    std::uint8_t len;
};
constexpr std::array<Decimal, 256> kDecimal = [] {
    std::array<Decimal, 256> t{};
    for (std::size_t v = 0; v < 256; ++v) {
        Decimal& d = t[v];
        d.text[0] = ',';
        std::size_t n = 1;
        if (v >= 100) d.text[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) d.text[n++] = static_cast<char>('0' + v / 10 % 10);
        d.text[n++] = static_cast<char>('0' + v % 10);
        d.len = static_cast<std::uint8_t>(n);
    }
    return t;
}();

}  // namespace

std::string_view message(CompactHexError e) noexcept {
    switch (e) {
        case CompactHexError::bad_array: return "bad compact byte array";
        case CompactHexError::unterminated: return "unterminated string in peer message";
        case CompactHexError::too_large: return "compact peer message expands beyond its budget";
    }
    return "bad compact byte array";
}

types::Result<std::string, CompactHexError> expand_compact_hex(std::string_view text, std::size_t limit) {
    static constexpr std::string_view kPrefix = "hex:";
    std::string out;
    // A byte of two digits becomes at most four characters ("255,"), so the
    // output is at most twice the input; the limit bounds it in any case.
    out.reserve(std::min(limit, text.size() + text.size() / 2));
    auto append = [&](std::string_view piece) -> bool {
        if (piece.size() > limit - out.size()) return false;
        out.append(piece);
        return true;
    };

    std::size_t copied = 0;  // text[copied, i) is still to be copied
    std::size_t i = 0;
    while (i < text.size()) {
        const char* quote = static_cast<const char*>(std::memchr(text.data() + i, '"', text.size() - i));
        if (quote == nullptr) break;
        const auto open = static_cast<std::size_t>(quote - text.data());
        const std::size_t close = closing_quote(text, open + 1);
        if (close == std::string_view::npos) return types::fail(CompactHexError::unterminated);
        const std::string_view body = text.substr(open + 1, close - open - 1);
        i = close + 1;
        if (body.substr(0, kPrefix.size()) != kPrefix) continue;

        const std::string_view digits = body.substr(kPrefix.size());
        if (digits.size() % 2 != 0) return types::fail(CompactHexError::bad_array);
        if (!append(text.substr(copied, open - copied))) return types::fail(CompactHexError::too_large);
        // The digits go out through a small buffer flushed at fixed points,
        // so that a text both too large and malformed always fails the same way.
        char buf[4 * 64 + 2];
        std::size_t len = 0;
        buf[len++] = '[';
        const auto* d = reinterpret_cast<const unsigned char*>(digits.data());
        for (std::size_t k = 0; k < digits.size(); k += 2) {
            const unsigned hi = kHexValue[d[k]];
            const unsigned lo = kHexValue[d[k + 1]];
            if ((hi | lo) > 15) return types::fail(CompactHexError::bad_array);
            const Decimal& dec = kDecimal[hi * 16 + lo];
            // Four bytes always, the comma first, but for the first value.
            const std::size_t skip = k == 0 ? 1 : 0;
            std::memcpy(buf + len, dec.text.data() + skip, 4 - skip);
            len += dec.len - skip;
            if (len > sizeof buf - 5) {
                if (!append(std::string_view(buf, len))) return types::fail(CompactHexError::too_large);
                len = 0;
            }
        }
        buf[len++] = ']';
        if (!append(std::string_view(buf, len))) return types::fail(CompactHexError::too_large);
        copied = i;
    }
    if (!append(text.substr(copied))) return types::fail(CompactHexError::too_large);
    return out;
}

}  // namespace codec
