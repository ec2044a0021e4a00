/*
 * Validates, trims and repairs UTF-8 held in the caller's memory. The validator decodes each
 * non-ASCII character and checks the resulting code point, the trimmer tries short pieces at
 * either end with a small decoder, and the lossy copier works from the byte ranges that each lead
 * byte allows. The three share no state and can be called in any order. The trimmer returns a view
 * into its input, so that memory must outlive the result.
 */
#include "types/utf8.h"

#include <cstring>
#include <optional>
#include <string>

namespace types {

bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept {
    // At the top of the outer loop i stands at the start of a character, and everything before it
    // has been accepted. Empty input is valid.
    std::size_t i = 0;
    while (i < s.size()) {
        // Node replies and files are nearly all ASCII: 16 bytes at a time
        // while no byte has its top bit set.
        while (s.size() - i >= 16) {
            // memcpy reads the words at any alignment, and the mask picks the top bit of every
            // byte, so byte order does not matter.
            std::uint64_t a = 0;
            std::uint64_t b = 0;
            std::memcpy(&a, s.data() + i, 8);
            std::memcpy(&b, s.data() + i + 8, 8);
            // The bytes before the first non-ASCII one are then taken singly below, and the fast
            // loop is tried again after each character.
            if (((a | b) & 0x8080808080808080ULL) != 0) break;
            i += 16;
        }
        // The fast loop can end exactly at the end of the input, where s[i] would read past it.
        if (i == s.size()) break;
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // The lead byte's top bits give the length and its low bits start the code point. A stray
        // continuation byte (0x80 to 0xBF) or a byte from 0xF8 up matches no form and is refused.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // A character cut off by the end of the input is invalid; this check also keeps the loop
        // below in bounds.
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        // Indexed by length, the smallest code point that needs that many bytes. C0 80 decodes to
        // 0, below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate.
        static constexpr std::uint32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN_FOR_LENGTH[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

namespace {

bool is_white_space_char(char32_t c) noexcept {
    // The Unicode White_Space property, all of it: people paste addresses
    // out of documents that pad with no-break and ideographic spaces.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the one well-formed UTF-8 character that fills `bytes` exactly.
std::optional<char32_t> utf8_char(std::string_view bytes) noexcept {
    // char may be signed, so without the cast a byte such as 0xC2 could turn negative and pass the
    // b(0) < 0x80 test.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto cont = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
    switch (bytes.size()) {
        case 1:
            if (b(0) < 0x80) return b(0);
            return std::nullopt;
        case 2:
            // Leads C0 and C1 could only spell overlong forms, so the range starts at C2. C2 A0
            // gives 2 << 6 | 0x20 = 0xA0, the no-break space.
            if (b(0) >= 0xC2 && b(0) <= 0xDF && cont(1)) return char32_t((b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu));
            return std::nullopt;
        case 3: {
            if ((b(0) & 0xF0) != 0xE0 || !cont(1) || !cont(2)) return std::nullopt;
            const char32_t c = (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
            if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
            return c;
        }
        default:
            // Four-byte characters are never white space; no need to decode them.
            return std::nullopt;
    }
}

// The length a lead byte announces and the range allowed for the second byte. A width of 0 marks a
// byte that cannot start a character.
struct LeadInfo {
    std::size_t width;
    std::uint8_t second_lo;
    std::uint8_t second_hi;
};

// The narrowed second-byte ranges rule out bad characters before they are decoded: after E0 and F0
// the overlong forms, after ED the surrogates, after F4 anything past U+10FFFF.
LeadInfo lead_info(std::uint8_t b) noexcept {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
    // Each pass removes at most one character; the loop ends when a pass removes nothing or the
    // text is empty.
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
            const auto c = utf8_char(text.substr(0, len));
            if (c && is_white_space_char(*c)) {
                text.remove_prefix(len);
                trimmed = true;
                break;
            }
        }
    }
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
            // Only a tail that is exactly one whole character decodes. For a text ending in E3 80
            // 80, lengths 1 and 2 see bare continuation bytes and fail, and length 3 gives U+3000,
            // which is cut.
            const auto c = utf8_char(text.substr(text.size() - len));
            if (c && is_white_space_char(*c)) {
                text.remove_suffix(len);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

std::string to_utf8_lossy(std::span<const std::uint8_t> bytes) {
    static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    // Enough for valid input, which is copied byte for byte; a replacement of 3 bytes for 1 may
    // make the string grow.
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const LeadInfo lead = lead_info(b);
        if (lead.width == 0) {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        // Take continuation bytes while they fit; the bytes taken before the
        // first misfit form one maximal invalid subpart and one U+FFFD.
        std::size_t taken = 1;
        while (taken < lead.width && i + taken < n) {
            const std::uint8_t c = bytes[i + taken];
            // Only the second byte has a range that depends on the lead; later ones may be any
            // continuation byte.
            const std::uint8_t lo = taken == 1 ? lead.second_lo : std::uint8_t{0x80};
            const std::uint8_t hi = taken == 1 ? lead.second_hi : std::uint8_t{0xBF};
            if (c < lo || c > hi) break;
            ++taken;
        }
        if (taken == lead.width) {
            for (std::size_t j = 0; j < taken; ++j) out.push_back(static_cast<char>(bytes[i + j]));
        } else {
            out.append(REPLACEMENT);
        }
        // The misfit byte is not consumed but judged afresh as a possible lead. E2 82 41 takes two
        // bytes, writes one U+FFFD, then copies the 41 as "A". Since taken is at least 1, the loop
        // always advances.
        i += taken;
    }
    return out;
}

}  // namespace types
