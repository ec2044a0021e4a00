/*
 * Turns counts, hash rates, event times and long texts into short display strings. Each formatter
 * works from its arguments alone and returns a new string, so no call depends on an earlier one.
 */
#include "core/widgets/format.h"

#include <cmath>
#include <cstdio>

namespace core::widgets {

std::string format_int(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Commas are placed by the digits still to come: 1234567 gets one before index 1 (6 left)
        // and index 4 (3 left). Without the test for index 0, 123456 would start with a comma.
        if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

namespace {

std::string fixed(double v, int decimals, const char* unit) {
    // snprintf rounds to nearest with ties to even on the binary value.
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.*f %s", decimals, v, unit);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

std::string format_hashrate(double rate) {
    if (rate >= 1e9) return fixed(rate / 1e9, 2, "GH/s");
    if (rate >= 1e6) return fixed(rate / 1e6, 2, "MH/s");
    if (rate >= 1e3) return fixed(rate / 1e3, 2, "kH/s");
    // NaN fails each comparison above and ends up here, before printf can pick its own spelling.
    if (std::isnan(rate)) return "NaN H/s";
    return fixed(rate, 0, "H/s");
}

std::string ago(std::uint64_t event, std::uint64_t now) {
    if (event == 0) return "—";
    // An event later than now counts as 0 seconds; the unsigned subtraction would wrap to a huge
    // age.
    const std::uint64_t d = now > event ? now - event : 0;
    if (d <= 59) return std::to_string(d) + "s ago";
    if (d <= 3'599) return std::to_string(d / 60) + " min ago";
    if (d <= 86'399) return std::to_string(d / 3'600) + " h ago";
    return std::to_string(d / 86'400) + " d ago";
}

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string short_hex(std::string_view text) {
    if (text.size() <= 20) return std::string(text);
    // text[head] is the first byte dropped. If it continues a character, head steps back so that
    // the character is dropped whole.
    std::size_t head = 10;
    while (head > 0 && continuation(text[head])) --head;
    std::size_t tail = text.size() - 6;
    while (tail < text.size() && continuation(text[tail])) ++tail;
    std::string out(text.substr(0, head));
    out += "…";
    out += text.substr(tail);
    return out;
}

}  // namespace core::widgets
