/*
 * Turns bytes, doubles and finished containers into compact JSON text. The byte and double
 * formatters serve the writers declared in the header. Closing a container in SortedTextWriter
 * takes the text gathered in its frame and appends it to the parent's, or to the root when none is
 * left, ordering an object's members by key on the way.
 */
#include "codec/json/writer.h"

#include <algorithm>
#include <cmath>

namespace codec::json::detail {
namespace {

// "0".."255", so a byte costs one copy of at most three characters.
struct ByteDigits {
    char text[256][3];
    std::uint8_t len[256];
    constexpr ByteDigits() : text{}, len{} {
        for (int v = 0; v < 256; ++v) {
            const auto i = static_cast<std::size_t>(v);
            if (v >= 100) {
                text[i][0] = static_cast<char>('0' + v / 100);
                text[i][1] = static_cast<char>('0' + v / 10 % 10);
                text[i][2] = static_cast<char>('0' + v % 10);
                len[i] = 3;
            } else if (v >= 10) {
                text[i][0] = static_cast<char>('0' + v / 10);
                text[i][1] = static_cast<char>('0' + v % 10);
                len[i] = 2;
            } else {
                text[i][0] = static_cast<char>('0' + v);
                len[i] = 1;
            }
        }
    }
};
constexpr ByteDigits kDigits;

}  // namespace

std::size_t format_byte_array(char* out, std::span<const std::uint8_t> bytes) noexcept {
    char* p = out;
    *p++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) *p++ = ',';
        const std::uint8_t b = bytes[i];
        const char* d = kDigits.text[b];
        // Always copies three characters, whatever the length; p then advances by the real length,
        // so the next comma or bracket overwrites the surplus. For 7, two zero bytes are written
        // and then covered. This is why out needs room for 4 bytes per element.
        p[0] = d[0];
        p[1] = d[1];
        p[2] = d[2];
        p += kDigits.len[b];
    }
    *p++ = ']';
    return static_cast<std::size_t>(p - out);
}

std::string format_double(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, ec == std::errc() ? end : buf);
    // Keeps a whole number recognisable as a float: 5 prints as "5" and becomes "5.0", while
    // "1e+20" stays as it is.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

}  // namespace codec::json::detail

namespace codec::json {

types::Result<void, IoError> SortedTextWriter::close() {
    Frame f = std::move(frames_.back());
    // Must come before target(), which picks the destination from the innermost open frame and
    // would otherwise return this container's own.
    frames_.pop_back();
    std::string& out = target();
    if (!f.object) {
        out += '[';
        out += f.text;
        out += ']';
        return {};
    }
    auto& m = f.members;
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Records write their members in declaration order; most objects need
    // sorting, few have many members.
    if (!std::is_sorted(m.begin(), m.end(), by_key)) std::stable_sort(m.begin(), m.end(), by_key);
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < m.size(); ++i) {
        // Of several members with one key the tree keeps the last.
        if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
        if (!first) out += ',';
        first = false;
        StringSink sink(out);
        (void)detail::write_escaped(sink, m[i].first);
        out += ':';
        out += m[i].second;
    }
    out += '}';
    return {};
}

}  // namespace codec::json
