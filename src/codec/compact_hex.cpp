#include "codec/compact_hex.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "types/hex.h"

namespace codec {
namespace {

// The index of the quote that closes the string opened just before `from`,
// skipping escaped characters; npos when the text ends first.
std::size_t closing_quote(std::string_view text, std::size_t from) noexcept {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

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
        char buf[4 * 64 + 2];
        std::size_t len = 0;
        buf[len++] = '[';
        for (std::size_t d = 0; d < digits.size(); d += 2) {
            const int hi = types::hex_value(digits[d]);
            const int lo = types::hex_value(digits[d + 1]);
            if (hi < 0 || lo < 0) return types::fail(CompactHexError::bad_array);
            const int v = hi * 16 + lo;
            if (d != 0) buf[len++] = ',';
            if (v >= 100) buf[len++] = static_cast<char>('0' + v / 100);
            if (v >= 10) buf[len++] = static_cast<char>('0' + v / 10 % 10);
            buf[len++] = static_cast<char>('0' + v % 10);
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
